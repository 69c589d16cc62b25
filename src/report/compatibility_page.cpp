#include "report/compatibility_page.h"

#include <memory>
#include <string_view>

#include <gumbo.h>

namespace trel {
namespace {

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

const GumboVector* Children(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Walks the tree without recursion (a hostile page may nest deeply), calling
// `visit` for every node below `root` in document order.
template <typename F>
void Walk(const GumboNode* root, F&& visit) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* children = Children(node);
    if (!children || next >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    visit(child);
    stack.emplace_back(child, 0);
  }
}

std::string TextOf(const GumboNode* node) {
  std::string out;
  Walk(node, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    }
  });
  return out;
}

// The text of every descendant of `item` with class `name`, in order.
std::string TextOfClass(const GumboNode* item, std::string_view name) {
  std::string out;
  Walk(item, [&](const GumboNode* n) {
    if (HasClass(n, name)) out += TextOf(n);
  });
  return out;
}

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

Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
  if (!doc || !doc->document) return Fail("HTML parse failed");
  std::vector<ReportPageItem> items;
  Walk(doc->document, [&](const GumboNode* n) {
    if (!HasClass(n, "horizontal-item")) return;
    ReportPageItem item{Trim(TextOfClass(n, "left")), Trim(TextOfClass(n, "right"))};
    RemoveSuffix(item.label, "：");
    RemoveSuffix(item.label, ":");
    items.push_back(std::move(item));
  });
  return items;
}

}  // namespace trel
