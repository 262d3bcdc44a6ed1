// A small Markdown reader for the help text: headings, bulleted lists, fenced code and paragraphs.
// It builds React elements, so every text ends up as a text node; no inline markup is interpreted.

const HEADING = /^(#{1,3})\s+(\S.*)$/;
const LIST_ITEM = /^\s*-\s+(.*)$/;
const FENCE = '```';
const is_blank = (line) => line.trim() === '';

// The blocks of a text: {type: 'heading', level, text} | {type: 'list', items} | {type: 'code', text}
// | {type: 'paragraph', text}.
export function parse_mini_markdown(text) {
  const lines = String(text ?? '').split(/\r?\n/);
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.startsWith(FENCE)) {
      const content = [];
      i += 1;
      while (i < lines.length && !lines[i].startsWith(FENCE)) {
        content.push(lines[i]);
        i += 1;
      }
      i += 1; // the closing fence, when there is one
      blocks.push({ type: 'code', text: content.join('\n') });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ type: 'heading', level: heading[1].length, text: heading[2] });
      i += 1;
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const items = [];
      while (i < lines.length && LIST_ITEM.test(lines[i])) {
        items.push(LIST_ITEM.exec(lines[i])[1]);
        i += 1;
      }
      blocks.push({ type: 'list', items });
      continue;
    }
    if (is_blank(line)) {
      i += 1;
      continue;
    }
    const parts = [line];
    i += 1;
    while (
      i < lines.length &&
      !is_blank(lines[i]) &&
      !lines[i].startsWith('#') &&
      !LIST_ITEM.test(lines[i]) &&
      !lines[i].startsWith(FENCE)
    ) {
      parts.push(lines[i]);
      i += 1;
    }
    blocks.push({ type: 'paragraph', text: parts.join(' ') });
  }
  return blocks;
}

const HEADING_CLASS = {
  1: 'mb-3 text-xl font-bold',
  2: 'mb-2 mt-4 text-base font-semibold',
  3: 'mb-1 mt-3 text-sm font-semibold',
};

export function render_mini_markdown(text) {
  return parse_mini_markdown(text).map((block, key) => {
    switch (block.type) {
      case 'heading': {
        const Tag = `h${block.level}`;
        return (
          <Tag key={key} className={HEADING_CLASS[block.level]}>
            {block.text}
          </Tag>
        );
      }
      case 'list':
        return (
          <ul key={key} className="mb-2 list-disc space-y-1 pl-5 text-sm">
            {block.items.map((item, n) => (
              <li key={n}>{item}</li>
            ))}
          </ul>
        );
      case 'code':
        return (
          <pre key={key} className="mb-2 overflow-x-auto rounded-lg bg-slate-900 p-3 text-xs text-slate-100">
            {block.text}
          </pre>
        );
      default:
        return (
          <p key={key} className="mb-2 text-sm leading-relaxed">
            {block.text}
          </p>
        );
    }
  });
}
