#pragma once
// An HTML page from outside parsed as browsers parse it (gumbo, the HTML5
// tree-building rules: implied end tags, unknown end tags that close nothing),
// within bounds on what the parse may cost:
//
//   const CpuBudget budget(std::chrono::seconds(10));          // this thread's CPU time
//   Result<HtmlTree> tree = HtmlTree::Parse(page, limits, budget);   // page must outlive tree
//   walk tree->document() without recursion, looking at budget.Spent() now and then
//
// - the page's size;
// - the depth of the tree the parser builds: followed while it builds
//   (the parse stops once the element being built lies deeper than the
//   limit) and measured exactly afterwards;
// - the CPU time of the parse, against a budget the caller may go on using
//   while it reads the tree (the tree builder's cost grows with the square of
//   the depth it is asked to keep open);
// - the memory of the tree: every block the parser takes comes from the
//   tree's own arena, released at once at the end, so a tree of any shape is
//   freed without recursion and a parse stopped half-way leaks nothing.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string_view>

#include <gumbo.h>

#include "core/error.h"

namespace trel {

struct HtmlLimits {
  size_t max_bytes = size_t{16} << 20;    // the page
  size_t max_depth = 512;                 // elements nested in one another
  size_t max_memory = size_t{512} << 20;  // the parser's tree and buffers
};

// CPU time of the calling thread since it was made, against a budget.
class CpuBudget {
 public:
  explicit CpuBudget(std::chrono::nanoseconds budget);
  bool Spent() const;
  std::chrono::nanoseconds budget() const { return budget_; }

 private:
  std::chrono::nanoseconds budget_;
  timespec start_{};
};

class HtmlTree {
 public:
  // Fails with a text that names the limit passed, or when the parser
  // builds no document.
  static Result<HtmlTree> Parse(std::string_view html, const HtmlLimits& limits, const CpuBudget& budget);

  HtmlTree(HtmlTree&&) noexcept;
  HtmlTree& operator=(HtmlTree&&) noexcept;
  ~HtmlTree();

  const GumboNode* document() const;

  class Arena;  // the parser's memory

 private:
  explicit HtmlTree(std::unique_ptr<Arena> arena, const GumboOutput* output);

  std::unique_ptr<Arena> arena_;
  const GumboOutput* output_ = nullptr;
};

// The children of a document, element or template node; nullptr for other
// nodes.
const GumboVector* HtmlChildren(const GumboNode* node);

}  // namespace trel
