// The property-list reader and the mount-point reader of `hdiutil attach
// -plist` output on arbitrary bytes (XML, binary, bracketed and broken lists).
// Each input is read on a 512 KiB stack, the size of the worker thread the
// install runs on. Whatever the reader accepts keeps within its budgets:
// nesting, values counted on every path, text bytes. A mount point, when
// found, is a non-empty text.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plist_util.h"
#include "pipeline/base_app.h"
#include "fuzz_check.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

// Depth, values and bytes of a tree, walked with a stack of its own.
void checkBudgets(const ombrel::PlistValue& root) {
  std::vector<std::pair<const ombrel::PlistValue*, int>> stack{{&root, 0}};
  std::size_t values = 0;
  std::size_t bytes = 0;
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    ++values;
    bytes += v->text.size();
    const bool container = v->isArray() || v->isDict();
    FUZZ_CHECK(!container || depth < ombrel::kMaxPlistNesting, "nesting within the limit");
    FUZZ_CHECK(v->isDict() ? v->keys.size() == v->items.size() : v->keys.empty(), "a key per value");
    for (const auto& k : v->keys) bytes += k.size();
    values += v->keys.size();
    for (const auto& item : v->items) stack.emplace_back(&item, depth + 1);
  }
  FUZZ_CHECK(values <= ombrel::kMaxPlistNodes, "values within the budget");
  FUZZ_CHECK(bytes <= ombrel::kMaxPlistValueBytes, "text within the budget");
}

void* readInput(void* p) {
  const auto* in = static_cast<const Input*>(p);
  const std::string_view bytes(reinterpret_cast<const char*>(in->data), in->size);
  if (const auto tree = ombrel::readPlist(bytes)) checkBudgets(*tree);
  const auto mount = ombrel::parseHdiutilMountPoint(bytes);
  FUZZ_CHECK(!mount || !mount->empty(), "a mount point is never empty");
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, readInput, &in) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  return 0;
}
