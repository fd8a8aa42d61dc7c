// The clients picked for a bulk action, by id. Ids of clients that are gone are dropped
// whenever the list changes, so an action never reaches a client that is not shown as picked.

const picked = new Set();

export function isSelected(id) {
  return picked.has(id);
}

export function setSelected(id, on) {
  if (on)
    picked.add(id);
  else
    picked.delete(id);
}

export function clearSelection() {
  picked.clear();
}

export function selectedIds() {
  return new Set(picked);
}

export function selectionSize() {
  return picked.size;
}

// Keeps only the ids of `clients`; returns the records picked, in the list's order.
export function keepSelected(clients) {
  const present = [];
  const still = new Set();
  for (const client of clients) {
    if (picked.has(client.id)) {
      present.push(client);
      still.add(client.id);
    }
  }
  for (const id of picked) {
    if (!still.has(id)) picked.delete(id);
  }
  return present;
}
