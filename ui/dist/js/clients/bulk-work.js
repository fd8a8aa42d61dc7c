// Runs one request per item, a few at a time: quick for a long selection without piling
// hundreds of requests onto the service at once.

const AT_ONCE = 4;

export async function eachLimited(items, work, limit = AT_ONCE) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      await work(item);
    }
  };
  await Promise.all(Array.from({length: Math.min(limit, items.length)}, worker));
}
