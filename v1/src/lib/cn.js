import { clsx } from 'clsx';
import { twMerge } from 'tailwind-merge';

// Class lists of the components: a later utility replaces an earlier conflicting one.
export function cn(...inputs) {
  return twMerge(clsx(inputs));
}
