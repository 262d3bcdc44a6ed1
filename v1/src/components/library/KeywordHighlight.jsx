import { highlight_pieces } from '../../library/track_text.js';

// Pieces are text nodes: names from files are never markup.
export function KeywordHighlight({ text, keyword }) {
  const pieces = highlight_pieces(text, keyword);
  if (pieces.length === 1 && !pieces[0].mark) return <>{pieces[0].text}</>;
  return (
    <>
      {pieces.map((p, i) =>
        p.mark ? (
          <mark key={i} className="rounded-sm bg-yellow-200 text-slate-900">
            {p.text}
          </mark>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}
