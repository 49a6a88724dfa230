// Intrusive circular doubly linked list with a sentinel head: each element
// embeds a list_head; an empty list is a head that points to itself; new
// elements go to the tail. The daemon's lists (entries of the white and black
// lists, the proceed list, the pending queries) are built on it, each guarded
// by its owner's mutex.
#pragma once

#include <cstddef>

struct list_head {
  list_head* next;
  list_head* prev;
};

inline bool list_empty(const list_head* head) { return head->next == head; }

inline void list_add_tail(list_head* node, list_head* head) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

inline void list_del(list_head* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
}

// Some macro arguments below are a type or a declared name, which cannot
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)

// The element of type `type` (a standard-layout record) that embeds node as
// its member `member`.
#define LIST_ENTRY(node, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member)))

// Iterates safely over a list whose current element may be unlinked.
#define LIST_FOR_EACH_SAFE(pos, tmp, head) \
  for (list_head* pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)

// NOLINTEND(bugprone-macro-parentheses)
