/*
 * Parses the page into a gumbo tree, then walks it and turns each "horizontal-item" element into a
 * trimmed label and value. One CpuBudget covers the parse and the walks, and one Reading is shared
 * by the outer walk and the nested ones that gather text, so a limit met deep inside an item stops
 * them all. The walks only set a flag and return what they have so far; ReadReportPageItems checks
 * the flags at the end and then drops the items.
 */
#include "report/compatibility_page.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>

#include "core/logger.h"
#include "report/html_tree.h"

namespace trel {
namespace {

// Compares whole tokens of the class attribute, case-sensitively: "left" is found in "col left"
// but not in "left-col".
bool HasClass(const GumboNode* node, std::string_view name) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  const GumboAttribute* cls = gumbo_get_attribute(&node->v.element.attributes, "class");
  if (!cls) return false;
  const std::string_view value = cls->value;
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && std::string_view(" \t\n\f\r").find(value[pos]) != std::string_view::npos) ++pos;
    size_t end = pos;
    while (end < value.size() && std::string_view(" \t\n\f\r").find(value[end]) == std::string_view::npos) ++end;
    if (end > pos && value.substr(pos, end - pos) == name) return true;
    pos = end;
  }
  return false;
}

// What reading the items may cost: CPU time and, since an element nested in
// another of the same class is read once for each, the length of their
// texts in all.
struct Reading {
  const CpuBudget& budget;
  size_t text_left;
  // Counted over all walks together, so many short nested walks still reach the clock check.
  size_t visited = 0;
  bool out_of_time = false;
  bool out_of_text = false;

  bool stopped() const { return out_of_time || out_of_text; }

  // A piece that does not fit is left out whole, which also keeps text_left from wrapping below
  // zero.
  void Add(std::string& out, std::string_view text) {
    if (text.size() > text_left) {
      out_of_text = true;
      return;
    }
    text_left -= text.size();
    out.append(text);
  }
};

// Walks below `root` without recursion (a page may nest deeply), calling
// `visit` for every node in document order, until the reading stops.
template <typename F>
void Walk(const GumboNode* root, Reading& reading, F&& visit) {
  // Each entry is a node and the index of its next unread child; `root` itself is never passed to
  // `visit`.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty() && !reading.stopped()) {
    auto& [node, next] = stack.back();
    const GumboVector* children = HtmlChildren(node);
    if (!children || next >= children->length) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the push, since emplace_back may reallocate the stack and leave
    // `node` and `next` dangling.
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    if (++reading.visited % 4096 == 0 && reading.budget.Spent()) {
      reading.out_of_time = true;
      return;
    }
    visit(child);
    stack.emplace_back(child, 0);
  }
}

std::string TextOf(const GumboNode* node, Reading& reading) {
  std::string out;
  Walk(node, reading, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      reading.Add(out, n->v.text.text);
    }
  });
  return out;
}

// The text of every descendant of `item` with class `name`, in order.
std::string TextOfClass(const GumboNode* item, std::string_view name, Reading& reading) {
  std::string out;
  Walk(item, reading, [&](const GumboNode* n) {
    // The walk still goes below a match, so "a" holding a nested match "b" gives "ab" and then
    // "b": "abb".
    if (HasClass(n, name)) out += TextOf(n, reading);
  });
  return out;
}

// Passes repeat until one removes nothing, because spaces of different kinds can alternate: a
// no-break space followed by a plain one takes two passes.
std::string Trim(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\xA0", "\xC2\x85",
                                                  "\xE3\x80\x80"};
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return std::string(s);
}

void RemoveSuffix(std::string& s, std::string_view suffix) {
  if (s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix) {
    s.resize(s.size() - suffix.size());
  }
}

}  // namespace

Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html, const ReportPageLimits& limits) {
  const CpuBudget budget(limits.max_cpu);
  Result<HtmlTree> tree = HtmlTree::Parse(
      html, {.max_bytes = limits.max_bytes, .max_depth = limits.max_depth, .max_memory = limits.max_memory}, budget);
  if (!tree) return Fail(Wrap("report page: ", tree.error()));
  std::vector<ReportPageItem> items;
  // The floor of 1 MiB lets a small page with nested items repeat its text without failing.
  const size_t text_limit = std::max(html.size(), size_t{1} << 20);
  Reading reading{budget, text_limit};
  Walk(tree->document(), reading, [&](const GumboNode* n) {
    if (!HasClass(n, "horizontal-item")) return;
    ReportPageItem item{Trim(TextOfClass(n, "left", reading)), Trim(TextOfClass(n, "right", reading))};
    // The order matters: "x:：" loses both colons, "x：:" only the last. The label is not trimmed
    // again, so "x :" keeps its space.
    RemoveSuffix(item.label, "：");
    RemoveSuffix(item.label, ":");
    items.push_back(std::move(item));
  });
  if (reading.out_of_time) {
    return Fail(fmt::format("report page: reading it took more than {} of CPU time", FormatDuration(limits.max_cpu)));
  }
  if (reading.out_of_text) return Fail(fmt::format("report page: its items hold more than {} bytes of text", text_limit));
  return items;
}

}  // namespace trel
