// Work on many clients: the answers of the one bulk request, and for the downloads, one
// request per item, a few at a time (quick for a long selection without piling hundreds of
// requests onto the service at once).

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

// The clients of a bulk answer that failed, each with the reason the service gave.
export function failuresOf(answer, clients) {
  const byId = new Map(clients.map((client) => [client.id, client]));
  return answer.results.filter((result) => result.ok !== true && byId.has(result.id))
      .map((result) => ({client: byId.get(result.id), reason: String(result.error ?? '')}));
}

// "a (why), b (why) and 2 more": which clients failed and why.
export function failureList(failures) {
  const shown = failures.slice(0, 3).map(
      ({client, reason}) => (reason ? `${client.name} (${reason})` : client.name));
  return failures.length > 3 ? `${shown.join(', ')} and ${failures.length - 3} more` :
                               shown.join(', ');
}
