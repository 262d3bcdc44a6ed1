// A generated library cache (library.json, version 2) for the page's end-to-end run and its benchmark:
// nested artist/album folders, tracks at the root, Latin and Chinese names, some untitled tracks.
// The audio files need not exist: the page only lists the records. Also a WAV writer for libraries
// whose files are real.
import { createHash } from 'node:crypto';

export function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const LATIN = ['Love', 'Rain', 'Night', 'Blue', 'Summer', 'Lovers', 'Glove', 'River', 'Light', 'Echo', 'Track', 'Home'];
const HAN = ['爱', '夜', '雨', '海', '风', '梦', '光', '城', '星', '路', '心', '歌'];
const SURNAMES = ['张', '王', '李', '阿', '陈', '刘', 'Smith', 'Brown', 'Müller', 'Öz'];

const md5 = (text) => createHash('md5').update(text).digest('hex');

function words(random, list, n) {
  const out = [];
  for (let i = 0; i < n; i += 1) out.push(list[Math.floor(random() * list.length)]);
  return out;
}

// `artists` folders with a few albums each; `rootShare` of the tracks lie in the root, `untitledShare`
// have no title, artist or album.
export function generate_library(root, { count, artists, seed = 1, rootShare = 0.05, untitledShare = 0.08 }) {
  const random = seeded(seed);
  const artistNames = Array.from({ length: artists }, (_, i) => {
    const han = random() < 0.5;
    return han ? `${SURNAMES[i % 6]}${words(random, HAN, 1)[0]}${i}` : `${words(random, LATIN, 1)[0]} ${SURNAMES[6 + (i % 4)]} ${i}`;
  });
  const tracks = [];
  for (let i = 0; i < count; i += 1) {
    const han = random() < 0.5;
    const title = han ? words(random, HAN, 2 + Math.floor(random() * 3)).join('') : words(random, LATIN, 1 + Math.floor(random() * 3)).join(' ');
    const atRoot = random() < rootShare;
    const untitled = random() < untitledShare;
    const artist = artistNames[Math.floor(random() * artists)];
    const album = `${artist} 专辑 ${1 + Math.floor(random() * 3)}`;
    const ext = ['mp3', 'flac', 'm4a', 'ogg'][Math.floor(random() * 4)];
    const name = `${String(i).padStart(5, '0')} ${title}.${ext}`;
    const relPath = atRoot ? name : `${artist}/${album}/${name}`;
    const record = {
      id: md5(relPath),
      name,
      relPath,
      absPath: `${root}/${relPath}`,
      size: 2_000_000 + Math.floor(random() * 12_000_000),
      lastModified: 1_600_000_000_000 + Math.floor(random() * 100_000_000_000),
      fileHash: md5(`hash${i}`) + md5(`more${i}`),
      acoustId: random() < 0.8 ? md5(`ac${i}`).slice(0, 16) : '',
      duration: 120 + Math.floor(random() * 200),
      format: ext,
      bitrate: 320,
    };
    if (!untitled) Object.assign(record, { title, artist, album });
    record.source = 'scanned';
    record.version = 2;
    tracks.push(record);
  }
  return { version: 2, lastScan: 1_700_000_000_000, tracks };
}

// A mono 16-bit PCM WAV of a few tones, so that every file has its own content and fingerprint.
export function wav(seconds, frequencies, rate = 22050) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i += 1) {
    const f = frequencies[Math.floor((i / frames) * frequencies.length)];
    const v = Math.sin((2 * Math.PI * f * i) / rate) * 0.5 + Math.sin((2 * Math.PI * f * 1.5 * i) / rate) * 0.2;
    data.writeInt16LE(Math.round(v * 32767 * 0.8), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
