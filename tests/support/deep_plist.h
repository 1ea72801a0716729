#pragma once
// Property lists nested as deep as a test asks, written without libplist (its
// own writer recurses as deeply as the tree), and a thread with a small stack
// to read them on.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::test {

// `depth` nested <array> elements around `inner`.
inline std::string nestedXmlArrays(std::size_t depth, const std::string& inner = "") {
  std::string s;
  s.reserve(depth * 15 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += "<array>";
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += "</array>";
  return s;
}

inline std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// One object of a binary property list: its bytes, then its references.
struct BinaryObject {
  std::string head;
  std::vector<std::uint64_t> refs;
};

inline std::string bigEndianBytes(std::uint64_t v, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A marker with its count: in the low nibble, or as a following integer.
inline std::string binaryMarker(unsigned kind, std::size_t count) {
  if (count < 15) return std::string(1, static_cast<char>((kind << 4) | count));
  return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + "\x12" + bigEndianBytes(count, 4);
}
inline BinaryObject binaryAscii(const std::string& text) { return {binaryMarker(0x5, text.size()) + text, {}}; }
inline BinaryObject binaryArray(std::vector<std::uint64_t> items) {
  return {binaryMarker(0xA, items.size()), std::move(items)};
}
// Keys first, then values, as the format lays them out.
inline BinaryObject binaryDict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  BinaryObject o{binaryMarker(0xD, pairs.size()), {}};
  for (const auto& p : pairs) o.refs.push_back(p.first);
  for (const auto& p : pairs) o.refs.push_back(p.second);
  return o;
}

inline std::string binaryPlist(const std::vector<BinaryObject>& objects, std::uint64_t top = 0) {
  const std::size_t refSize = objects.size() < 256 ? 1 : objects.size() < 65536 ? 2 : 4;
  std::string s = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(s.size());
    s += o.head;
    for (const auto r : o.refs) s += bigEndianBytes(r, refSize);
  }
  const std::uint64_t tableAt = s.size();
  for (const auto off : offsets) s += bigEndianBytes(off, 4);
  s += std::string(6, '\0');
  s += static_cast<char>(4);
  s += static_cast<char>(refSize);
  s += bigEndianBytes(objects.size(), 8) + bigEndianBytes(top, 8) + bigEndianBytes(tableAt, 8);
  return s;
}

// Objects `first`.. of a chain of `depth` arrays, each holding the next; the
// innermost is empty.
inline void appendArrayChain(std::vector<BinaryObject>& objects, std::size_t depth) {
  const std::uint64_t first = objects.size();
  for (std::size_t k = 0; k + 1 < depth; ++k) objects.push_back(binaryArray({first + k + 1}));
  if (depth > 0) objects.push_back(binaryArray({}));
}

inline std::string nestedBinaryArrays(std::size_t depth) {
  std::vector<BinaryObject> objects;
  appendArrayChain(objects, depth);
  return binaryPlist(objects);
}

// A chain of `depth` arrays where each level holds the next `fanOut` times:
// fanOut^depth paths through depth + 1 objects. The innermost is empty.
inline std::string sharedBinaryArrays(std::size_t depth, std::size_t fanOut) {
  std::vector<BinaryObject> objects;
  for (std::size_t k = 0; k < depth; ++k) objects.push_back(binaryArray(std::vector<std::uint64_t>(fanOut, k + 1)));
  objects.push_back(binaryArray({}));
  return binaryPlist(objects);
}

// `depth` nested containers of the bracketed form, "(" or "{k=", around
// `inner` (a dictionary's innermost value is "x" when none is given).
inline std::string nestedOpenStep(std::size_t depth, bool dicts = false, std::string inner = "") {
  if (dicts && inner.empty()) inner = "x";
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += dicts ? "{k=" : "(";
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += dicts ? ";}" : ")";
  return s;
}

// Runs `f` on a thread with a stack of `bytes`; rethrows what it throws.
inline void runOnStack(std::size_t bytes, const std::function<void()>& f) {
  struct Call {
    const std::function<void()>* f;
    std::exception_ptr error;
  } call{&f, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
          (*c->f)();
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(t, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace ombrel::test
