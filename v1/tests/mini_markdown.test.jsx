// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { parse_mini_markdown, render_mini_markdown } from '../src/markdown/mini_markdown.jsx';

afterEach(cleanup);

const h = (level, text) => ({ type: 'heading', level, text });
const p = (text) => ({ type: 'paragraph', text });
const list = (...items) => ({ type: 'list', items });
const code = (text) => ({ type: 'code', text });

describe('parse_mini_markdown', () => {
  it.each([
    ['headings of three levels', '# A\n## B\n### C', [h(1, 'A'), h(2, 'B'), h(3, 'C')]],
    ['a marker without white space, or four marks, is no heading', '#A\n#### D', [p('#A'), p('#### D')]],
    ['tabs and several blanks after the marker', '#\t\tTitle', [h(1, 'Title')]],
    ['CRLF line ends', '# A\r\n- x\r\n- y\r\n', [h(1, 'A'), list('x', 'y')]],
    ['list items with leading white space', '  - one\n-\ttwo\n-three', [list('one', 'two'), p('-three')]],
    ['a blank line between items splits nothing but is skipped', '- a\n\n- b', [list('a'), list('b')]],
    [
      'a paragraph runs to a blank, heading, list or fence line',
      'one\ntwo\n\nthree\n# H\nfour\n- i\nfive\n```\nc\n```',
      [p('one two'), p('three'), h(1, 'H'), p('four'), list('i'), p('five'), code('c')],
    ],
    ['a line starting with # ends a paragraph even when it is no heading', 'a\n#b', [p('a'), p('#b')]],
    ['a code block keeps its lines and markup', '```js\n# not a heading\n- nor a list\n\n```', [code('# not a heading\n- nor a list\n')]],
    ['an unclosed code block runs to the end', '```\nx\ny', [code('x\ny')]],
    ['blank and white-space lines only', '\n  \n\t', []],
    ['inline markup is kept as typed', 'see `_data/x.json` and **bold** [l](u)', [p('see `_data/x.json` and **bold** [l](u)')]],
  ])('%s', (_, text, blocks) => {
    expect(parse_mini_markdown(text)).toEqual(blocks);
  });
});

describe('render_mini_markdown', () => {
  it('builds elements whose texts are text nodes, never markup', () => {
    const { container } = render(
      <div>{render_mini_markdown('# <b>x</b>\n- <img src=x onerror="window.__hit=1">\n<script>window.__hit=2</script>\n```\n<i>c</i>\n```')}</div>,
    );
    expect(container.querySelector('h1').textContent).toBe('<b>x</b>');
    expect(container.querySelector('li').textContent).toBe('<img src=x onerror="window.__hit=1">');
    expect(container.querySelector('p').textContent).toBe('<script>window.__hit=2</script>');
    expect(container.querySelector('pre').textContent).toBe('<i>c</i>');
    expect(container.querySelectorAll('b, img, script, i')).toHaveLength(0);
    expect(window.__hit).toBeUndefined();
  });

  it('maps each block to its element', () => {
    const { container } = render(<div>{render_mini_markdown('# a\n## b\n### c\n- d\n- e\ntext')}</div>);
    expect([...container.firstChild.children].map((e) => e.tagName)).toEqual(['H1', 'H2', 'H3', 'UL', 'P']);
    expect(container.querySelectorAll('li')).toHaveLength(2);
  });
});
