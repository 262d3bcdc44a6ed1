// What the library list shows: its search, tag and folder filters, order, page size and page, held as
// one piece of the page's state.
import { FIRST_PAGE_SIZE } from './early_requests.js';
import { ROOT_DIRECTORY } from './list_rules.js';

// The list as it opens. A set here is never changed in place: every change makes a new one.
export const INITIAL_LIST_VIEW = Object.freeze({
  searchValue: '',
  searchType: 'all',
  selectedTagIds: new Set(),
  filterUntagged: false,
  selectedDir: ROOT_DIRECTORY,
  sortBy: 'name',
  sortOrder: 'asc',
  pageSize: FIRST_PAGE_SIZE,
  page: 1,
});

// The state: the view and `shown`, which counts the changes that showed another page.
export const initial_list_state = () => ({ ...INITIAL_LIST_VIEW, shown: 0 });

// The state after a change: `change` holds the members that change, or is a function of the state
// that answers them. A change of anything but the page starts again from page 1, so a chosen page
// holds only under the inputs it was chosen under; a change to the values held already is none.
export function change_list_view(state, change) {
  const next = typeof change === 'function' ? change(state) : change;
  const keys = Object.keys(next);
  if (keys.every((k) => Object.is(next[k], state[k]))) return state;
  const page = keys.every((k) => k === 'page') ? next.page : 1;
  return { ...state, ...next, page, shown: state.shown + 1 };
}

const same_value = (a, b) =>
  a instanceof Set && b instanceof Set ? a.size === b.size && [...a].every((x) => b.has(x)) : Object.is(a, b);

// Whether the state shows the list as it opens (sets by their members).
export const is_initial_view = (state) => Object.entries(INITIAL_LIST_VIEW).every(([k, v]) => same_value(state[k], v));
