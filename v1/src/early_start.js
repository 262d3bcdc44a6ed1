// Imported first by the page's entry, so that the requests leave before the rest of the page's
// modules are even evaluated.
import { start_early_load } from './library/early_load.js';

start_early_load();
