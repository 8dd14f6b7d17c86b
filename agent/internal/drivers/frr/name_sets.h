#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/state.h"

// What the observed-state readers build by the hundred thousand on a big router: names in
// first-appearance order without repeats, and lists of such values per name. Kept without a
// heap node per value (one open-addressing table of indices each), and the lines of a text
// walked without copying. Shared with the VyOS readers, which produce the same vocabulary.
namespace nimbrook::frr::internal {

using TextLines = base::Lines;

// The lines of several spans of a text, one span after another; a span is whole lines
// without the "\n" after its last one, so its lines are read as TextLines reads them.
class SpanLines {
 public:
  explicit SpanLines(const std::vector<std::string_view>& spans) : spans_(&spans) {}
  class iterator {
   public:
    iterator(const std::vector<std::string_view>* spans, size_t k) : spans_(spans), k_(k) {
      find();
    }
    std::string_view operator*() const { return (*spans_)[k_].substr(at_, end_ - at_); }
    iterator& operator++() {
      at_ = end_ + 1;
      find();
      return *this;
    }
    bool operator!=(const iterator& o) const { return k_ != o.k_ || at_ != o.at_; }

   private:
    void find() {
      while (k_ < spans_->size() && at_ > (*spans_)[k_].size()) {
        ++k_;
        at_ = 0;
      }
      if (k_ == spans_->size()) return;
      const std::string_view t = (*spans_)[k_];
      const void* nl = at_ < t.size() ? memchr(t.data() + at_, '\n', t.size() - at_) : nullptr;
      end_ =
          nl == nullptr ? t.size() : static_cast<size_t>(static_cast<const char*>(nl) - t.data());
    }
    const std::vector<std::string_view>* spans_;
    size_t k_, at_ = 0, end_ = 0;
  };
  iterator begin() const { return {spans_, 0}; }
  iterator end() const { return {spans_, spans_->size()}; }

 private:
  const std::vector<std::string_view>* spans_;
};

// An open-addressing set of 32-bit ids whose keys live elsewhere: the caller gives each
// lookup the key's hash and a test of an id against the key.
class IdTable {
 public:
  // The id already stored under an equal key (second false), or id stored now (second true).
  template <class Eq>
  std::pair<uint32_t, bool> findOrInsert(size_t hash, uint32_t id, Eq&& equal) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const uint64_t h = static_cast<uint32_t>(hash ^ (hash >> 32));
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        slots_[i] = h << 32 | (uint64_t{id} + 1);
        ++size_;
        return {id, true};
      }
      if (s >> 32 == h && equal(static_cast<uint32_t>(s) - 1)) {
        return {static_cast<uint32_t>(s) - 1, false};
      }
    }
  }

 private:
  void grow() {
    std::vector<uint64_t> old(std::max<size_t>(16, slots_.size() * 2), 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t s : old) {
      if (s == 0) continue;
      size_t i = (s >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  // Hash (high half) and id + 1 (low half); 0 is free.
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

inline size_t hashText(std::string_view s) { return std::hash<std::string_view>()(s); }

// The first eight bytes of a text as one number (zero-padded), so that numbers compare as
// the texts' byte order does wherever they differ.
inline uint64_t leadingBytes(std::string_view s) {
  uint64_t k = 0;
  for (size_t b = 0; b < 8; ++b) k = k << 8 | (b < s.size() ? static_cast<unsigned char>(s[b]) : 0);
  return k;
}

// Sorts items by less, deciding most comparisons on the leading bytes of lead(item), the text
// that less orders by first; ties there go to less. The sort moves each item once.
template <class T, class Lead, class Less>
void sortByLeadingBytes(std::vector<T>& items, Lead&& lead, Less&& less) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed(items.size());
  for (uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {leadingBytes(lead(items[i])), i};
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return less(items[a.second], items[b.second]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& [_, i] : keyed) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Texts in first-appearance order, each once; the empty text is never added. Held as
// strings, or as views where the texts outlive the list (pieces of the text being read).
template <class Text>
class BasicUniqueList {
 public:
  bool add(std::string_view s) {
    // Lines naming one object mostly come together: a repeat of the last text is known.
    if (s.empty() || (!list_.empty() && list_.back() == s)) return false;
    auto [id, fresh] = seen_.findOrInsert(hashText(s), static_cast<uint32_t>(list_.size()),
                                          [&](uint32_t i) { return list_[i] == s; });
    if (fresh) list_.emplace_back(s);
    return fresh;
  }
  size_t size() const { return list_.size(); }
  std::vector<Text> take() { return std::move(list_); }

 private:
  std::vector<Text> list_;
  IdTable seen_;
};
using UniqueList = BasicUniqueList<std::string>;
using UniqueViews = BasicUniqueList<std::string_view>;

// The texts in byte order, as strings.
inline std::vector<std::string> sortedStrings(std::vector<std::string_view> views) {
  sortByLeadingBytes(
      views, [](std::string_view v) { return v; },
      [](std::string_view a, std::string_view b) { return a < b; });
  return std::vector<std::string>(views.begin(), views.end());
}

// Lists of texts by name, each list in first-appearance order without repeats. Names are
// views that outlive the map (pieces of the text being read).
class MemberMap {
 public:
  // The list of that name, made on first use.
  uint32_t list(std::string_view name) {
    if (last_ < lists_.size() && lists_[last_].name == name) return last_;
    auto [id, fresh] = names_.findOrInsert(hashText(name), static_cast<uint32_t>(lists_.size()),
                                           [&](uint32_t i) { return lists_[i].name == name; });
    if (fresh) lists_.push_back({name});
    last_ = id;
    return id;
  }
  // Adds value to the list unless the list holds it already.
  void add(uint32_t l, std::string_view value) {
    named& n = lists_[l];
    const auto e = static_cast<uint32_t>(entries_.size());
    if (n.size < kSmall) {
      // Most lists of a big router hold one value or a few: those are searched in place, and
      // only a list that grows past them goes into the table.
      for (uint32_t i = n.head; i != kNone; i = entries_[i].next) {
        if (entries_[i].value == value) return;
      }
      if (n.size + 1 == kSmall) {
        for (uint32_t i = n.head; i != kNone; i = entries_[i].next) {
          values_.findOrInsert(valueHash(l, entries_[i].value), i, [](uint32_t) { return false; });
        }
        values_.findOrInsert(valueHash(l, value), e, [](uint32_t) { return false; });
      }
    } else {
      auto [id, fresh] = values_.findOrInsert(valueHash(l, value), e, [&](uint32_t i) {
        return entries_[i].list == l && entries_[i].value == value;
      });
      if (!fresh) return;
    }
    entries_.push_back({l, kNone, std::string(value)});
    (n.tail == kNone ? n.head : entries_[n.tail].next) = e;
    n.tail = e;
    ++n.size;
  }
  void add(std::string_view name, std::string_view value) { add(list(name), value); }

  // The lists by name in byte order.
  std::map<std::string, std::vector<std::string>> take() {
    std::map<std::string, std::vector<std::string>> out;
    for (uint32_t i : sortedByName()) {
      out.emplace_hint(out.end(), lists_[i].name, takeValues(i));
    }
    return out;
  }
  // The same, straight into a JSON object of arrays (no map in between).
  drivers::Json takeJSON();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kSmall = 8;

  static size_t valueHash(uint32_t l, std::string_view value) {
    return hashText(value) ^ (l * 0x9e3779b97f4a7c15ULL);
  }

  std::vector<uint32_t> sortedByName() const {
    std::vector<uint32_t> order(lists_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    sortByLeadingBytes(
        order, [&](uint32_t i) { return lists_[i].name; },
        [&](uint32_t a, uint32_t b) { return lists_[a].name < lists_[b].name; });
    return order;
  }
  // Calls fn with each value of list l, in the order they came, to be moved from.
  template <class Fn>
  void eachValue(uint32_t l, Fn&& fn) {
    for (uint32_t e = lists_[l].head; e != kNone; e = entries_[e].next) fn(entries_[e].value);
  }
  std::vector<std::string> takeValues(uint32_t l) {
    std::vector<std::string> v;
    v.reserve(lists_[l].size);
    eachValue(l, [&](std::string& s) { v.push_back(std::move(s)); });
    return v;
  }

  // A list is a chain through entries_ (no buffer of its own: most lists of a big router hold
  // one value or a few).
  struct named {
    std::string_view name;
    uint32_t head = kNone, tail = kNone, size = 0;
  };
  struct entry {
    uint32_t list, next;
    std::string value;
  };
  std::vector<named> lists_;
  IdTable names_;
  std::vector<entry> entries_;
  IdTable values_;
  uint32_t last_ = kNone;
};

// The texts move into the JSON values instead of being copied (big configurations have
// hundreds of thousands of them).
inline drivers::Json listJSON(std::vector<std::string>&& l) {
  drivers::Json j = drivers::Json::array();
  auto& arr = j.get_ref<drivers::Json::array_t&>();
  arr.reserve(l.size());
  for (auto& v : l) arr.emplace_back(std::move(v));
  return j;
}

// The keys of m are unique and sorted already: appended straight to the object's storage,
// since a keyed insert into an ordered object searches it linearly (quadratic for big maps).
inline drivers::Json mapJSON(std::map<std::string, std::vector<std::string>>&& m) {
  drivers::Json j = drivers::Json::object();
  auto& store = static_cast<std::vector<std::pair<const std::string, drivers::Json>>&>(
      j.get_ref<drivers::Json::object_t&>());
  store.reserve(m.size());
  for (auto& [k, v] : m) store.emplace_back(k, listJSON(std::move(v)));
  return j;
}

inline drivers::Json MemberMap::takeJSON() {
  drivers::Json j = drivers::Json::object();
  auto& store = static_cast<std::vector<std::pair<const std::string, drivers::Json>>&>(
      j.get_ref<drivers::Json::object_t&>());
  store.reserve(lists_.size());
  for (uint32_t i : sortedByName()) {
    drivers::Json values = drivers::Json::array();
    auto& arr = values.get_ref<drivers::Json::array_t&>();
    arr.reserve(lists_[i].size);
    eachValue(i, [&](std::string& s) { arr.emplace_back(std::move(s)); });
    store.emplace_back(lists_[i].name, std::move(values));
  }
  return j;
}

}  // namespace nimbrook::frr::internal
