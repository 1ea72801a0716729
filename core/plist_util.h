#pragma once
// Reading property lists that come from outside: a bundle's Info.plist, the
// output of hdiutil. One reader of our own for the XML, binary ("bplist00")
// and old bracketed (OpenStep) forms. It never recurses on the input's nesting
// and works within budgets fixed before it starts; input that would exceed one
// is refused like input that does not parse.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// Real property lists nest a few containers deep; anything deeper is not one
// we read.
inline constexpr int kMaxPlistNesting = 64;
// Values (containers, scalars and dictionary keys) a property list may hold,
// counted each time they are reached: an object a binary list shares between
// two containers counts twice.
inline constexpr std::size_t kMaxPlistNodes = 100000;
// Text and data bytes the values may hold together, counted the same way.
inline constexpr std::size_t kMaxPlistValueBytes = 8 * 1048576;
// Largest input read at all.
inline constexpr std::size_t kMaxPlistInputBytes = 8 * 1048576;

// One value of a property list. Dictionaries keep their keys in input order
// (`keys[i]` names `items[i]`); a dictionary with a repeated key is refused,
// since readers disagree on which one counts.
struct PlistValue {
  enum class Type { String, Integer, Real, Boolean, Date, Data, Uid, Array, Dict };
  Type type = Type::String;
  bool boolean = false;
  // String: UTF-8 text (it may hold a NUL from a binary list). Data: the bytes.
  // Integer and Uid: decimal. Real: the shortest text that reads back as the
  // value ("inf", "-inf", "nan" for those), whichever way it was written.
  // Date: as written, or ISO 8601 "YYYY-MM-DDTHH:MM:SSZ".
  std::string text;
  std::vector<PlistValue> items;
  std::vector<std::string> keys;

  bool isDict() const { return type == Type::Dict; }
  bool isArray() const { return type == Type::Array; }
  // The value under `key` of a dictionary, or null.
  const PlistValue* get(std::string_view key) const;
  // The text of a string value, or nothing when it is not a string or the
  // text holds a NUL (which would cut it short wherever it is used as a C
  // string).
  std::optional<std::string> stringValue() const;
};

// The property list in `bytes`, or nothing when it cannot be read: not one of
// the three forms, damaged, truncated, nested deeper than kMaxPlistNesting,
// over kMaxPlistNodes or kMaxPlistValueBytes, a binary object reference out of
// range or in a cycle, or larger than kMaxPlistInputBytes.
// Text forms are read in UTF-8 or UTF-16 (by their byte order mark, either
// order) or in the encoding their XML declaration names (UTF-8, ISO-8859-1,
// US-ASCII); any other encoding, a byte order mark the declaration
// contradicts, and text that does not decode (in a string or key, or a
// binary ASCII string past seven bits) make the whole list unreadable:
// nothing is replaced.
std::optional<PlistValue> readPlist(std::string_view bytes);

// The top-level dictionary's string values by key (values of other types are
// left out), or nothing when the list cannot be read or is not a dictionary.
std::optional<std::map<std::string, std::string>> readPlistStringDict(std::string_view bytes);

// The string under `key` of the property list's top-level dictionary.
std::optional<std::string> plistDictString(const PlistValue& root, std::string_view key);

// True when readPlist accepts `bytes`.
bool plistNestingWithinLimit(std::string_view bytes);

}  // namespace ombrel
