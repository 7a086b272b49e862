#pragma once

// Owning handles for the GLib, GObject and WebKit objects the window code
// holds: each releases its object with the library's own function when it
// goes out of scope, so no release is written by hand.

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace zedevared_uzo::shell {

template <auto Release>
struct GReleaser {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) Release(p);
  }
};

inline void free_string_list(GSList* list) { g_slist_free_full(list, g_free); }

// A GObject reference (g_object_unref).
template <class T>
using GRef = std::unique_ptr<T, GReleaser<g_object_unref>>;
// A string the library allocated (g_free).
using GChars = std::unique_ptr<char, GReleaser<g_free>>;
using GBytesRef = std::unique_ptr<GBytes, GReleaser<g_bytes_unref>>;
// A list whose items are not owned (g_list_free).
using GListRef = std::unique_ptr<GList, GReleaser<g_list_free>>;
// A list of strings the list owns (g_slist_free_full with g_free).
using GStringListRef = std::unique_ptr<GSList, GReleaser<free_string_list>>;
using GErrorRef = std::unique_ptr<GError, GReleaser<g_error_free>>;
using UserScriptRef = std::unique_ptr<WebKitUserScript, GReleaser<webkit_user_script_unref>>;
using ApplicationInfoRef = std::unique_ptr<WebKitApplicationInfo, GReleaser<webkit_application_info_unref>>;

// The GError out-parameter of a library call, freed on scope exit:
//   GErrorOut error;
//   if (!call(..., error.out())) log(error.message());
class GErrorOut {
 public:
  GErrorOut() = default;
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  const char* message(const char* otherwise) const { return error_ != nullptr ? error_->message : otherwise; }

 private:
  GError* error_ = nullptr;
};

}  // namespace zedevared_uzo::shell
