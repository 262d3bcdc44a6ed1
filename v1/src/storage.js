import { useEffect, useRef } from 'react';

// Local storage of the web view. Every access may throw (storage disabled or full); none of that
// reaches the user.

export function local_storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// An object kept as JSON text; anything unreadable or not an object is an empty map.
export function read_json_map(storage, key) {
  try {
    const text = storage ? storage.getItem(key) : null;
    if (text == null) return {};
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function write_json_map(storage, key, value) {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch (e) {
    console.error(e);
  }
}

// Writes a map to local storage whenever it changes, but not the value it was read with.
export function useStoredMapWriter(key, value) {
  const initial = useRef(value);
  useEffect(() => {
    if (value !== initial.current) write_json_map(local_storage(), key, value);
  }, [key, value]);
}
