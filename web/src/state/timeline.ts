// A room's timeline: items oldest first, with an index from item id to
// position. Both are persistent collections, so appending an item or
// deciding one in place costs the same whether the room holds ten items or
// ten thousand, and every earlier state stays valid for React.

import { List, Map as IMap } from "immutable";
import type { TimelineItem } from "./types";

export interface Timeline {
  readonly items: List<TimelineItem>;
  readonly index: IMap<string, number>;
}

export const emptyTimeline: Timeline = { items: List(), index: IMap() };

export function timelineOf(items: readonly TimelineItem[]): Timeline {
  return items.reduce(append, emptyTimeline);
}

export function has(t: Timeline, id: string): boolean {
  return t.index.has(id);
}

export function find(t: Timeline, id: string): TimelineItem | undefined {
  const i = t.index.get(id);
  return i === undefined ? undefined : t.items.get(i);
}

export function indexOf(t: Timeline, id: string): number | undefined {
  return t.index.get(id);
}

// Ids are unique within a room: an item whose id is already there is not added.
export function append(t: Timeline, item: TimelineItem): Timeline {
  if (t.index.has(item.id)) return t;
  return { items: t.items.push(item), index: t.index.set(item.id, t.items.size) };
}

// Replaces the item with this id by fn's result; no item, no change.
export function update(t: Timeline, id: string, fn: (item: TimelineItem) => TimelineItem): Timeline {
  const i = t.index.get(id);
  if (i === undefined) return t;
  const before = t.items.get(i)!;
  const after = fn(before);
  return after === before ? t : { items: t.items.set(i, after), index: t.index };
}

// An id not yet used in the timeline: `base`, else `base` with a counter.
export function freshId(t: Timeline, base: string): string {
  if (!t.index.has(base)) return base;
  let n = 2;
  while (t.index.has(`${base}-${n}`)) n++;
  return `${base}-${n}`;
}
