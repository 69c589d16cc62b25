#include "report/html_tree.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"

namespace trel {
namespace {

std::chrono::nanoseconds ThreadCpuNow() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How often (in blocks taken) the parse's time and depth are looked at.
constexpr size_t kCheckEvery = 256;
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr size_t kAlign = 16;

}  // namespace

const GumboVector* HtmlChildren(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

CpuBudget::CpuBudget(std::chrono::nanoseconds budget) : budget_(budget) {
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start_);
}

bool CpuBudget::Spent() const {
  const auto start = std::chrono::seconds(start_.tv_sec) + std::chrono::nanoseconds(start_.tv_nsec);
  return ThreadCpuNow() - start > budget_;
}

// Zeroed blocks carved from large chunks; giving a block back does nothing,
// the chunks go together with the tree. The parser gives back little of what
// it takes (about a tenth), so the arena costs hardly more than the tree.
//
// Every kCheckEvery blocks it looks at the CPU budget and at the depth of the
// tree being built: the path from the document through each node's last
// child, which is where the parser adds what it reads. Reading the tree here
// is safe because the parser only takes a block before it links what it
// builds (a new node, a grown child list) and every block starts zeroed. The
// first block the parser takes is its GumboOutput; when the first block is
// of another size, the depth is only measured after the parse.
//
// A limit passed ends the parse by a jump back to Parse: the parser holds
// nothing but blocks of this arena.
class HtmlTree::Arena {
 public:
  Arena(const HtmlLimits& limits, const CpuBudget& budget) : limits_(limits), budget_(budget) {
    // Room for every chunk the memory limit allows, so that nothing throws
    // inside the parser's callback.
    chunks_.reserve(2 * (limits.max_memory / kChunkBytes) + 2);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (char* chunk : chunks_) std::free(chunk);
  }

  static void* Allocate(void* self, size_t size) {
    auto* arena = static_cast<Arena*>(self);
    void* block = arena->Take(size);
    if (block && arena->taken_ == 0 && size == sizeof(GumboOutput)) arena->output_ = static_cast<GumboOutput*>(block);
    if (block && ++arena->taken_ % kCheckEvery == 0) arena->Look();
    if (!arena->failure_.empty()) std::longjmp(arena->jump_, 1);
    return block;
  }
  static void Deallocate(void*, void*) {}

  // Runs the parse; nullptr when a limit ended it (failure() says which).
  // Nothing with a destructor lives between here and the jump.
  [[gnu::noinline]] GumboOutput* Run(const GumboOptions* options, const char* data, size_t size) {
    if (setjmp(jump_) != 0) return nullptr;
    return gumbo_parse_with_options(options, data, size);
  }

  const std::string& failure() const { return failure_; }
  const GumboOutput* first_block_output() const { return output_; }

 private:
  void* Take(size_t size) {
    const size_t rounded = std::max<size_t>(kAlign, (size + kAlign - 1) / kAlign * kAlign);
    if (rounded > limits_.max_memory - used_) {
      failure_ = fmt::format("the page needs more than {} bytes of memory to parse", limits_.max_memory);
      return nullptr;
    }
    if (rounded > left_) {
      const size_t chunk = std::max(rounded, kChunkBytes);
      char* fresh = static_cast<char*>(std::calloc(1, chunk));
      if (!fresh) {
        failure_ = fmt::format("out of memory parsing the page ({} bytes taken)", used_);
        return nullptr;
      }
      chunks_.push_back(fresh);
      cursor_ = fresh;
      left_ = chunk;
    }
    void* block = cursor_;
    cursor_ += rounded;
    left_ -= rounded;
    used_ += rounded;
    return block;
  }

  void Look() {
    if (budget_.Spent()) {
      failure_ = fmt::format("parsing the page took more than {} of CPU time", FormatDuration(budget_.budget()));
      return;
    }
    if (!output_ || !output_->document) return;
    size_t depth = 0;
    for (const GumboNode* node = output_->document;;) {
      const GumboVector* children = HtmlChildren(node);
      if (!children || children->length == 0 || !children->data) return;
      node = static_cast<const GumboNode*>(children->data[children->length - 1]);
      if (!node) return;
      if (++depth > limits_.max_depth) {
        failure_ = fmt::format("the page nests elements deeper than {}", limits_.max_depth);
        return;
      }
    }
  }

  const HtmlLimits& limits_;
  const CpuBudget& budget_;
  std::jmp_buf jump_;
  std::string failure_;
  std::vector<char*> chunks_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
  size_t taken_ = 0;
  GumboOutput* output_ = nullptr;
};

namespace {

// The deepest element nesting of the tree, walked without recursion; stops
// counting past `limit`.
size_t TreeDepth(const GumboNode* document, size_t limit) {
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack{{document, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    const GumboVector* children = HtmlChildren(node);
    if (!children) continue;
    for (unsigned i = 0; i < children->length; ++i) {
      stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth + 1);
    }
  }
  return deepest;
}

}  // namespace

HtmlTree::HtmlTree(std::unique_ptr<Arena> arena, const GumboOutput* output)
    : arena_(std::move(arena)), output_(output) {}
HtmlTree::HtmlTree(HtmlTree&&) noexcept = default;
HtmlTree& HtmlTree::operator=(HtmlTree&&) noexcept = default;
HtmlTree::~HtmlTree() = default;

const GumboNode* HtmlTree::document() const { return output_->document; }

Result<HtmlTree> HtmlTree::Parse(std::string_view html, const HtmlLimits& limits, const CpuBudget& budget) {
  if (html.size() > limits.max_bytes) {
    return Fail(fmt::format("the page of {} bytes is larger than {} bytes", html.size(), limits.max_bytes));
  }
  auto arena = std::make_unique<Arena>(limits, budget);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::Allocate;
  options.deallocator = &Arena::Deallocate;
  options.userdata = arena.get();
  options.max_errors = 0;  // parse errors are not kept
  const GumboOutput* output = arena->Run(&options, html.data(), html.size());
  if (!output) return Fail(arena->failure().empty() ? std::string("HTML parse failed") : arena->failure());
  if (!output->document) return Fail("HTML parse failed");
  if (arena->first_block_output() != output) {
    TLOG_WARN("the HTML parser's first block was not its output: its depth is measured after the parse only");
  }
  if (const size_t depth = TreeDepth(output->document, limits.max_depth); depth > limits.max_depth) {
    return Fail(fmt::format("the page nests elements deeper than {}", limits.max_depth));
  }
  if (budget.Spent()) {
    return Fail(fmt::format("parsing the page took more than {} of CPU time", FormatDuration(budget.budget())));
  }
  return HtmlTree(std::move(arena), output);
}

}  // namespace trel
