// Methods and classes declared once.
//
// A `Method` names a callable and its parameters and carries its doc body. From that one declaration come the
// call-shape messages of the parser, the text signature and docstring (built at compile time), and the method
// table entry with its entry point:
//
//   constexpr auto kPushLocal = method("NativeWorkerPool", "push_local", params("index", "task"));
//   PyObject* push_local(PyObject* self, const Args<2>& a);          // the body, after the call shape
//   PyMethodDef methods[] = {def<kPushLocal, push_local>(), ..., kEndOfMethods};
//
// A `TypeDef` is the tail every class repeats: its slots, type spec and process-wide type cell.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include "module/bind.hpp"

namespace qm {

template <std::size_t N>
struct Method {
  const char* owner;  // the class name
  const char* name;   // "__new__" for the constructor
  std::array<const char*, N> params{};
  const char* doc = "";                     // the body after the text signature; may be empty
  std::array<const char*, N> defaults{};    // the text of each parameter's default; nullptr: required

  // Parameters without a default come first.
  constexpr std::size_t required() const {
    std::size_t r = 0;
    while (r < N && defaults[r] == nullptr) ++r;
    return r;
  }
};

// The parameter names of a method, in order: `params("index", "task")`.
template <class... Names>
constexpr std::array<const char*, sizeof...(Names)> params(Names... names) {
  return {names...};
}

template <std::size_t N>
constexpr Method<N> method(const char* owner, const char* name, std::array<const char*, N> names,
                           const char* doc = "") {
  return Method<N>{owner, name, names, doc, {}};
}
constexpr Method<0> method(const char* owner, const char* name, const char* doc = "") {
  return Method<0>{owner, name, {}, doc, {}};
}

// Fills `out` from a call of any shape: arguments in parameter order, nullptr for an omitted optional one.
template <std::size_t N>
inline void parse_into(const Method<N>& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject* kwargs, std::array<PyObject*, N>& out) {
  if (kwnames == nullptr && kwargs == nullptr && nargs >= static_cast<Py_ssize_t>(m.required()) &&
      nargs <= static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    return;
  }
  parse_slow(m.owner, m.name, m.params.data(), N, m.required(), args, nargs, kwnames, kwargs, out.data());
}

// ---- docstrings, made at compile time ---------------------------------------------------------------------

namespace method_detail {

template <std::size_t Size>
struct Text {
  char chars[Size] = {};
};

// Writes `parts` into `out` (when not nullptr) and returns how many characters they take.
struct Writer {
  char* out;
  std::size_t n = 0;
  constexpr void put(const char* s) {
    for (; *s != '\0'; ++s, ++n) {
      if (out != nullptr) out[n] = *s;
    }
  }
};

// "name($self, a, b=None)\n--\n\nbody" for a method; "Owner(a, b=None)\n--\n\nbody" for a class (from its
// __new__); "quillmesh._quillmesh_core.Owner" for the type's name.
enum class Kind { kMethod, kClass, kTypeName };

template <std::size_t N>
constexpr std::size_t write(const Method<N>& m, Kind kind, char* out) {
  Writer w{out};
  if (kind == Kind::kTypeName) {
    w.put("quillmesh._quillmesh_core.");
    w.put(m.owner);
    return w.n;
  }
  const bool for_class = kind == Kind::kClass;
  w.put(for_class ? m.owner : m.name);
  w.put(for_class ? "(" : "($self");
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 || !for_class) w.put(", ");
    w.put(m.params[i]);
    if (m.defaults[i] != nullptr) {
      w.put("=");
      w.put(m.defaults[i]);
    }
  }
  w.put(")\n--\n\n");
  w.put(m.doc);
  return w.n;
}

template <const auto& M, Kind K>
constexpr auto make_text() {
  Text<write(M, K, nullptr) + 1> t;
  write(M, K, t.chars);
  return t;
}

template <const auto& M, Kind K>
inline constexpr auto kText = make_text<M, K>();

}  // namespace method_detail

// The stored docstring of method M, or of the class whose constructor is M.
template <const auto& M>
constexpr const char* docstring() {
  return method_detail::kText<M, method_detail::Kind::kMethod>.chars;
}
template <const auto& M>
constexpr const char* class_docstring() {
  return method_detail::kText<M, method_detail::Kind::kClass>.chars;
}

// ---- entry points -----------------------------------------------------------------------------------------

// `Impl(self, args)` for a method with parameters, `Impl(self)` for one without: returns a new reference, or
// throws (PyErrorSet with the error set, or any C++ exception; see `entry`).
//
// Every parameter given positionally is the call to make cheap: the body reads the caller's vector in place.
// Any other shape (keywords, a wrong count) goes through the parser, out of line, into an array of its own.
template <const auto& M, auto Impl>
[[gnu::noinline]] PyObject* fastcall_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) noexcept {
  constexpr std::size_t N = M.params.size();
  std::array<PyObject*, N> out{};
  return entry([&] {
    parse_into(M, args, nargs, kwnames, nullptr, out);
    return Impl(self, Args<N>(out.data()));
  });
}

template <const auto& M, auto Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  constexpr std::size_t N = M.params.size();
  if (nargs == static_cast<Py_ssize_t>(N) && kwnames == nullptr) [[likely]] {
    return entry([&] { return Impl(self, Args<N>(args)); });
  }
  if constexpr (M.required() < N) {
    // Positional, optional ones left out (send_sync(item)): padded by parse_into inline, without the parser
    // unless the count is wrong.
    if (kwnames == nullptr) {
      std::array<PyObject*, N> out{};
      return entry([&] {
        parse_into(M, args, nargs, nullptr, nullptr, out);
        return Impl(self, Args<N>(out.data()));
      });
    }
  }
  return fastcall_parsed<M, Impl>(self, args, nargs, kwnames);
}

// Raises what CPython raises for a method without parameters called with some.
[[gnu::cold, gnu::noinline]] PyObject* refuse_args(const char* owner, const char* name, Py_ssize_t nargs) noexcept;

// A method without parameters is declared METH_FASTCALL, not METH_NOARGS: the interpreter calls a bound
// METH_FASTCALL method directly, where a METH_NOARGS one takes its generic call path. Keywords are refused by
// the interpreter for either; the count, with the same message, here.
template <const auto& M, auto Impl>
PyObject* noargs_entry(PyObject* self, PyObject* const*, Py_ssize_t nargs) noexcept {
  if (nargs != 0) [[unlikely]] return refuse_args(M.owner, M.name, nargs);
  return entry([&] { return Impl(self); });
}

// The method-table entry for method M with body Impl.
template <const auto& M, auto Impl>
PyMethodDef def() noexcept {
  if constexpr (M.params.size() == 0) {
    return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noargs_entry<M, Impl>)),
            METH_FASTCALL, docstring<M>()};
  } else {
    return {M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<M, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, docstring<M>()};
  }
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

// `Impl(type, args)` builds the native state and wraps it (see `wrap`).
template <const auto& M, auto Impl>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  constexpr std::size_t N = M.params.size();
  std::array<PyObject*, N> out{};
  return entry([&] {
    parse_into(M, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, kwargs, out);
    return Impl(type, Args<N>(out.data()));
  });
}

// ---- the type ---------------------------------------------------------------------------------------------

// A class's type: instances hold `Core`, are made by constructor M with body NewImpl, and have `methods` (and
// `getset`, when given). Made once per process, on first need.
class TypeDef {
 public:
  template <class Core, const auto& M, auto NewImpl>
  struct Of {};

  // `extra_flags`: Py_TPFLAGS_BASETYPE for a private type that the package derives its class from.
  template <class Core, const auto& M, auto NewImpl>
  TypeDef(Of<Core, M, NewImpl>, PyMethodDef* methods, PyGetSetDef* getset = nullptr,
          unsigned extra_flags = 0) noexcept
      : slots_{{Py_tp_doc, const_cast<char*>(class_docstring<M>())},
               {Py_tp_new, reinterpret_cast<void*>(new_entry<M, NewImpl>)},
               {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Core>)},
               {Py_tp_methods, methods},
               {getset != nullptr ? Py_tp_getset : 0, getset},
               {0, nullptr}},
        spec_{method_detail::kText<M, method_detail::Kind::kTypeName>.chars, sizeof(Object<Core>), 0,
              kTypeFlags | extra_flags, slots_} {}
  TypeDef(const TypeDef&) = delete;
  TypeDef& operator=(const TypeDef&) = delete;

  // Borrowed; nullptr with the error set.
  PyObject* get() {
    return cell_.get([this] { return make_type(&spec_); });
  }

 private:
  PyType_Slot slots_[6];
  PyType_Spec spec_;
  OnceObject cell_;
};

}  // namespace qm
