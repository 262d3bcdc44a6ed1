import { useTheme } from '../../theme/ThemeProvider.jsx';
import { PAGE_SIZES, page_buttons } from '../../library/list_rules.js';
import { cn } from '../../lib/cn.js';

export function PaginationBar({ total, currentPage, totalPages, pageSize, onPage, onPageSize }) {
  const { config } = useTheme();
  const first = (currentPage - 1) * pageSize + 1;
  const last = Math.min(currentPage * pageSize, total);
  const button = cn(
    'h-8 min-w-8 rounded-md border px-2 text-sm disabled:pointer-events-none short:h-7 short:min-w-7',
    config.paginationBorder,
    config.paginationText,
    config.paginationHoverBg,
  );
  return (
    <nav
      aria-label="分页"
      data-testid="pagination"
      className={cn('flex shrink-0 flex-wrap items-center justify-between gap-x-2 gap-y-1 border-t px-4 py-2 text-sm short:py-1 @max-xl:px-3', config.border, config.paginationText)}
    >
      <div className="flex items-center gap-2">
        <span data-testid="pagination-range">{`共 ${total} 条，第 ${first}-${last} 条`}</span>
        <label className="flex items-center gap-1">
          每页
          <select
            aria-label="每页条数"
            className={cn('h-8 rounded-md border px-1 short:h-7', config.inputBg, config.inputBorder, config.text)}
            value={pageSize}
            onChange={(e) => onPageSize(Number(e.target.value))}
          >
            {PAGE_SIZES.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          条
        </label>
      </div>
      <div className="flex flex-wrap items-center gap-1">
        <button
          type="button"
          className={cn(button, currentPage <= 1 && config.paginationDisabled)}
          disabled={currentPage <= 1}
          onClick={() => onPage(currentPage - 1)}
        >
          上一页
        </button>
        {page_buttons(currentPage, totalPages).map((p, i) =>
          p === '...' ? (
            <span key={`gap${i}`} className="px-1">
              ...
            </span>
          ) : (
            <button
              key={p}
              type="button"
              aria-current={p === currentPage ? 'page' : undefined}
              className={cn(button, p === currentPage && cn(config.paginationActiveBg, config.paginationActiveText))}
              onClick={() => onPage(p)}
            >
              {p}
            </button>
          ),
        )}
        <button
          type="button"
          className={cn(button, currentPage >= totalPages && config.paginationDisabled)}
          disabled={currentPage >= totalPages}
          onClick={() => onPage(currentPage + 1)}
        >
          下一页
        </button>
      </div>
    </nav>
  );
}
