import { useEffect, useRef, useState } from 'react';
import { Search, X } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider.jsx';
import { IconButton, TextField } from '../ui/index.js';
import { SEARCH_MODES } from '../../library/list_rules.js';
import { cn } from '../../lib/cn.js';

// The box keeps its own text; `onApply` hands a text to the view, which applies it after its delay.
// While an input method composes, only the box changes; the composition's end applies what the box
// then holds.
export function SearchBox({ searchValue, searchType, onApply, onSearchType }) {
  const { config } = useTheme();
  const [text, setText] = useState(searchValue);
  const composing = useRef(false);

  useEffect(() => {
    if (!composing.current) setText(searchValue);
  }, [searchValue]);

  return (
    <div className="flex min-w-0 shrink basis-72 items-center gap-2 @max-xl:gap-1.5">
      <select
        title="选择搜索类型"
        aria-label="选择搜索类型"
        className={cn('h-10 shrink-0 rounded-lg border px-2 text-sm short:h-8 @max-xl:px-1', config.inputBg, config.inputBorder, config.text)}
        value={searchType}
        onChange={(e) => onSearchType(e.target.value)}
      >
        {SEARCH_MODES.map(([mode, label]) => (
          <option key={mode} value={mode}>
            {label}
          </option>
        ))}
      </select>
      <TextField
        className="min-w-16 flex-1 short:h-8 @max-xl:px-2"
        // No width of its own: the box, not the text, decides how far it may shrink.
        inputClassName="w-0"
        placeholder="搜索..."
        aria-label="搜索"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          if (!composing.current) onApply(e.target.value);
        }}
        onCompositionStart={() => {
          composing.current = true;
        }}
        onCompositionEnd={(e) => {
          composing.current = false;
          setText(e.currentTarget.value);
          onApply(e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !composing.current) onApply(e.currentTarget.value);
        }}
        after={
          <>
            {text ? (
              <IconButton
                label="清空"
                className={config.textMuted}
                onClick={() => {
                  setText('');
                  onApply('');
                }}
              >
                <X size={14} />
              </IconButton>
            ) : null}
            <IconButton label="搜索" className={config.textMuted} onClick={() => onApply(text)}>
              <Search size={14} />
            </IconButton>
          </>
        }
      />
    </div>
  );
}
