/*
 * Extracts label and value pairs from an HTML report page with the gumbo parser.
 * ReadReportPageItems first estimates the nesting depth on the raw text and refuses pages that are
 * too deep, since the parser itself is what would be slow. It then walks the parsed tree, and for
 * each matching element collects, trims and stores the texts found beneath it. Walk carries every
 * traversal, including the nested ones that gather text.
 */
#include "report/compatibility_page.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <gumbo.h>

namespace trel {
namespace {

// The class attribute is a list separated by white space, so whole words are compared: "item left"
// matches "left", while "left-side" does not. Case matters.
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

// Null for other node types, such as text and comments, which Walk then treats as leaves.
const GumboVector* Children(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

// Walks the tree without recursion (a hostile page may nest deeply), calling
// `visit` for every node below `root` in document order.
template <typename F>
void Walk(const GumboNode* root, F&& visit) {
  // Each entry pairs a node with the index of its next unvisited child, which stands in for a
  // recursive call's local state. The root is entered but not passed to `visit`.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* children = Children(node);
    if (!children || next >= children->length) {
      stack.pop_back();
      continue;
    }
    // `next` refers into the stack's storage, so it has to be advanced before emplace_back, which
    // may move that storage and leave the reference dangling.
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    visit(child);
    stack.emplace_back(child, 0);
  }
}

// Comments contribute nothing. White space between elements is kept here and is trimmed only at
// the outer ends later.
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

// Works on UTF-8 byte sequences, so a multi-byte space is removed whole or not at all. Passes
// repeat until one changes nothing, because kinds can alternate: with space, no-break space, space
// in front, the first pass removes two and the second pass the last.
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

// Elements that never hold others, so never deepen the tree.
bool IsVoid(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  for (std::string_view v : kVoid) {
    if (tag.size() == v.size() &&
        std::equal(tag.begin(), tag.end(), v.begin(), [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
  }
  return false;
}

// An estimate of how deeply the page nests its elements: opening tags minus
// closing ones, void and self-closed elements not counted. The parser's
// time grows with the square of the depth, so a page nested thousands deep
// would hold a worker for minutes; no report is nested like that.
size_t NestingDepth(std::string_view html) {
  // For "<div><br><p></p></div>" the depth goes 1, stays 1 at br, reaches 2 at p and falls back to
  // 0, so the result is 2.
  size_t depth = 0, deepest = 0, pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      const size_t end = html.find("-->", pos + 4);
      // Tags inside a comment do not count, and a comment that is not closed ends the scan.
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const size_t close = html.find('>', pos);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    if (tag.empty()) continue;
    if (tag[0] == '/') {
      // A stray closing tag at depth 0 is ignored; decrementing would wrap the unsigned counter to
      // a huge value.
      if (depth) --depth;
      continue;
    }
    // Passes over markup that opens no element, such as a doctype or a processing instruction.
    if (!std::isalpha(static_cast<unsigned char>(tag[0]))) continue;
    size_t name_end = 0;
    while (name_end < tag.size() && std::isalnum(static_cast<unsigned char>(tag[name_end]))) ++name_end;
    const std::string_view name = tag.substr(0, name_end);
    if (tag.back() == '/' || IsVoid(name)) continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

}  // namespace

Result<std::vector<ReportPageItem>> ReadReportPageItems(const std::string& html) {
  // Has to come before the parse to be of use. A depth of exactly 2000 is accepted and 2001 is
  // refused.
  if (const size_t depth = NestingDepth(html); depth > kMaxReportPageDepth) {
    return Fail(fmt::format("report page nests elements {} deep (at most {})", depth, kMaxReportPageDepth));
  }
  // The deleter frees the tree on each way out, with the same options that allocated it. The items
  // hold their own strings, so they stay valid afterwards.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); });
  if (!doc || !doc->document) return Fail("HTML parse failed");
  std::vector<ReportPageItem> items;
  Walk(doc->document, [&](const GumboNode* n) {
    if (!HasClass(n, "horizontal-item")) return;
    ReportPageItem item{Trim(TextOfClass(n, "left")), Trim(TextOfClass(n, "right"))};
    // The order matters: "Total:：" loses both colons, while "Total：:" loses only the last one.
    RemoveSuffix(item.label, "：");
    RemoveSuffix(item.label, ":");
    items.push_back(std::move(item));
  });
  return items;
}

}  // namespace trel
