#pragma once
// Compact JSON writing: no white space, keys in the order the caller writes
// them, texts as UTF-8 with only '"', '\\' and control characters escaped.
//
//   Writer w;
//   w.begin_object().member("warehouse_id", id).member_if("catalog", catalog);
//   w.key("session_version").begin_object().member("version_id", v).end_object();
//   w.end_object();
//   std::string body = w.take();
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace util::json {

namespace detail {
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& null();

  // A text, an integer, a boolean, or an optional of one (null when empty).
  template <typename T>
  Writer& value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return write_boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return write_signed(v);
    } else if constexpr (std::is_integral_v<T>) {
      return write_unsigned(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return write_string(v);
    } else {
      static_assert(detail::is_optional<T>, "Writer::value takes texts, integers, booleans and optionals of them");
      return v ? value(*v) : null();
    }
  }

  template <typename T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Leaves out key and value when `v` is empty.
  template <typename T>
  Writer& member_if(std::string_view name, const std::optional<T>& v) {
    return v ? member(name, *v) : *this;
  }

  // The text written so far; the writer starts over empty.
  std::string take();

 private:
  void separate();
  Writer& write_string(std::string_view text);
  Writer& write_signed(std::int64_t number);
  Writer& write_unsigned(std::uint64_t number);
  Writer& write_boolean(bool flag);

  std::string out_;
  bool needs_comma_ = false;  // a value ended and another may follow at this level
};

}  // namespace util::json
