#pragma once
// Names and texts in the order a Chinese reader expects, the zh collation's:
// Chinese characters by their pinyin, then Latin letters, case ignored. Both lists that sort
// by a header click (the main window's and the record viewer's) use it.
#include <QCollator>
#include <QString>
#include <algorithm>
#include <vector>

namespace mirvo::ui {

// The collator for zh_CN (the program's users read Chinese, whatever the
// machine's locale). User-interface thread only.
const QCollator& name_collator();

// Stable-sorts `items` by `text_of(item)` in that order, or in the reverse;
// each text's sort key is made once.
template <typename T, typename TextOf>
void sort_by_name(std::vector<T>& items, TextOf text_of, bool ascending) {
  const QCollator& collator = name_collator();
  std::vector<std::pair<QCollatorSortKey, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.emplace_back(collator.sortKey(text_of(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [ascending](const auto& a, const auto& b) {
    const int c = a.first.compare(b.first);
    return ascending ? c < 0 : c > 0;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

}  // namespace mirvo::ui
