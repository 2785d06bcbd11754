// What the fault sweep and its preloaded library share: the kinds of system calls, the errnos
// each kind is failed with, the table of counts by kind and thread, and the text of one
// injection ("KIND,THREAD,K,ERRNO").
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace tavod_fault {

enum class kind : int { read, write, accept, open, poll, fdnew, rename, clone, memory, count };
constexpr int KIND_COUNT = static_cast<int>(kind::count);
constexpr int NAME_SIZE = 16;  // a thread's name, as the kernel keeps it
constexpr int CALL_SIZE = 64;  // a call named in an injection, with its path
constexpr int MAX_ROWS = 64;

inline const char *kind_name(kind k) {
  static const char *const names[] = {"read",  "write",  "accept", "open",  "poll",
                                      "fdnew", "rename", "clone",  "memory"};
  const int i = static_cast<int>(k);
  return i >= 0 && i < KIND_COUNT ? names[i] : "?";
}

inline bool kind_from_name(const std::string &text, kind *out) {
  for (int i = 0; i < KIND_COUNT; ++i) {
    if (text == kind_name(static_cast<kind>(i))) {
      *out = static_cast<kind>(i);
      return true;
    }
  }
  return false;
}

// The errnos a kernel gives for a failed call of each kind.
inline std::vector<int> kind_errnos(kind k) {
  switch (k) {
    case kind::read:
      return {EIO, EINTR, ECONNRESET, EAGAIN};
    case kind::write:
      return {EIO, EAGAIN, EPIPE, ENOSPC, EINTR};
    case kind::accept:
      return {EMFILE, ENFILE, ECONNABORTED};
    case kind::open:
      return {EMFILE, ENFILE, EACCES, ENOENT, EINTR};
    case kind::poll:
      return {EINTR, ENOMEM};
    case kind::fdnew:
      return {EMFILE};
    case kind::rename:
      return {ENOSPC, EIO};
    case kind::clone:
      return {EAGAIN};
    case kind::memory:
      return {ENOMEM};
    case kind::count:
      break;
  }
  return {};
}

struct errno_entry {
  int err;
  const char *name;
};
constexpr errno_entry ERRNO_NAMES[] = {
    {EIO, "EIO"},
    {EINTR, "EINTR"},
    {ECONNRESET, "ECONNRESET"},
    {EAGAIN, "EAGAIN"},
    {EPIPE, "EPIPE"},
    {ENOSPC, "ENOSPC"},
    {EMFILE, "EMFILE"},
    {ENFILE, "ENFILE"},
    {EACCES, "EACCES"},
    {ENOENT, "ENOENT"},
    {ECONNABORTED, "ECONNABORTED"},
    {ENOMEM, "ENOMEM"},
};

inline const char *errno_name(int err) {
  for (const errno_entry &e : ERRNO_NAMES) {
    if (e.err == err) return e.name;
  }
  return "E?";
}

inline bool errno_from_name(const std::string &text, int *out) {
  for (const errno_entry &e : ERRNO_NAMES) {
    if (text == e.name) {
      *out = e.err;
      return true;
    }
  }
  return false;
}

// One row per thread name: how many calls of each kind its threads made.
struct fault_row {
  char name[NAME_SIZE];
  uint32_t calls[KIND_COUNT];
};
struct fault_table {
  uint32_t rows;
  fault_row row[MAX_ROWS];
};

// The row of a thread name, made when first asked for; the last row takes every name past
// the table's room. The caller serialises.
inline fault_row *row_for(fault_table *t, const char *name) {
  for (uint32_t i = 0; i < t->rows; ++i) {
    if (strncmp(t->row[i].name, name, NAME_SIZE) == 0) return &t->row[i];
  }
  if (t->rows == MAX_ROWS) return &t->row[MAX_ROWS - 1];
  fault_row *r = &t->row[t->rows++];
  memcpy(r->name, name, strnlen(name, NAME_SIZE - 1));
  return r;
}

// The k-th call of a kind in one thread, failed with one errno; with a call named ("poll:poll",
// kind and call), the k-th call of that call alone, for a test that fails one call whose place
// among the others of its kind varies from run to run; with a path too ("open:open@/dev/null"),
// the k-th of its calls on a path that ends so.
struct injection {
  kind what = kind::read;
  std::string fn;  // empty: every call of the kind
  std::string thread;
  uint32_t k = 0;
  int err = 0;
};

inline std::string injection_text(const injection &inj) {
  return std::string(kind_name(inj.what)) + (inj.fn.empty() ? "" : ":" + inj.fn) + "," +
         inj.thread + "," + std::to_string(inj.k) + "," + errno_name(inj.err);
}

inline bool parse_injection(const std::string &text, injection *out) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (parts.size() != 4 || parts[1].empty() || parts[1].size() >= NAME_SIZE) return false;
  const size_t colon = parts[0].find(':');
  out->fn = colon == std::string::npos ? "" : parts[0].substr(colon + 1);
  if (colon != std::string::npos && (out->fn.empty() || out->fn.size() >= CALL_SIZE)) return false;
  if (!kind_from_name(parts[0].substr(0, colon), &out->what) ||
      !errno_from_name(parts[3], &out->err))
    return false;
  char *end = nullptr;
  const unsigned long k = strtoul(parts[2].c_str(), &end, 10);
  if (*end != '\0' || k == 0 || k > UINT32_MAX) return false;
  out->thread = parts[1];
  out->k = static_cast<uint32_t>(k);
  return true;
}

}  // namespace tavod_fault
