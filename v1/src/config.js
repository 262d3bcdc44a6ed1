// Fixed facts about the program that the page shows.
export const APP_VERSION = '0.3.6';
export const PRODUCT_URL = 'https://example.com/audiary';
export const AUTHOR_NAME = 'Audiary 开发组';
export const AUTHOR_URL = 'https://example.com/audiary/team';
// The host of the lyric service that the native lyric search asks, named in the lyric sources.
export const LYRIC_SERVICE_HOST = 'lrclib.net';
