/*
 * Turns failures into Python exceptions and checks, converts and names what crosses between Python
 * and native code. A helper that fails sets the Python error and then throws PyErrorSet, which
 * carries nothing itself; set_error_from_current_exception is the other end, turning whatever was
 * thrown back into a set Python error. Arguments are first sorted into slots by parse_slow, then
 * converted one at a time, and a failed conversion goes through throw_for_param so that the error
 * names its parameter. The interned names used here must have been made by Interned::intern_all
 * before the code that reads them runs.
 */
#include "module/bind.hpp"

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace qm {

#ifndef Py_GIL_DISABLED
void assert_interpreter_lock_held() noexcept { assert(PyGILState_Check()); }
#endif

// The Python error must already be set, since the thrown object holds no message or type.
void throw_error_set() { throw PyErrorSet{}; }

void throw_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

// ---- internal failures ------------------------------------------------------------------------------------

namespace {

// Derives from BaseException, so a Python handler for Exception does not swallow an internal
// failure.
PyObject* create_internal_error() {
  return PyErr_NewExceptionWithDoc("quillmesh._quillmesh_core.InternalError",
                                   "An internal failure of the native core.", PyExc_BaseException, nullptr);
}

OnceObject internal_error_cell;

}  // namespace

PyObject* internal_error_type() { return internal_error_cell.get(create_internal_error); }

void set_internal_error(const char* message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // the failure to create it is the error raised
  PyErr_SetString(type, message);
}

// Call only from inside a catch block: the bare rethrow below ends the process when no exception
// is being handled. A PyErrorSet needs no work because its Python error is already in place, and
// bad_alloc must be caught before its base std::exception to become a MemoryError.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown internal failure");
  }
}

void report_unraisable_dealloc(PyObject* self) noexcept {
  PyErr_FormatUnraisable("Exception ignored while deallocating %s object", Py_TYPE(self)->tp_name);
}

// ---- call shapes -----------------------------------------------------------------------------------------

namespace {

[[noreturn]] void shape_error(const std::string& message) { throw_error(PyExc_TypeError, message.c_str()); }

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// Returns nullptr instead of throwing, so a C entry point can return its result directly.
PyObject* refuse_args(const char* owner, const char* name, Py_ssize_t nargs) noexcept {
  PyErr_Format(PyExc_TypeError, "%s.%s() takes no arguments (%zd given)", owner, name, nargs);
  return nullptr;
}

// Fills out[0..n) with borrowed references in the order of names, of which the first `required`
// must be given. An optional argument that was not passed is left null for the caller to default.
// Keywords come either as kwnames, with their values following the positional ones in args, or as
// the dict kwargs; kwargs is ignored when kwnames is set.
void parse_slow(const char* owner, const char* name, const char* const* names, std::size_t n, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwargs, PyObject** out) {
  const std::string c = std::string(owner) + "." + name + "()";
  // With n = 2, required = 1 and three arguments, the message reads "takes from 1 to 2 positional
  // arguments but 3 were given".
  if (nargs > static_cast<Py_ssize_t>(n)) {
    std::string m = c + " takes ";
    if (required == n) {
      m += std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
    } else {
      m += "from " + std::to_string(required) + " to " + std::to_string(n) + " positional arguments";
    }
    m += " but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    shape_error(m);
  }
  // Null marks a slot as unfilled; both the duplicate check in assign and the search for missing
  // arguments rely on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;

  auto assign = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) shape_error(c + " keywords must be strings");
    for (std::size_t i = 0; i < n; ++i) {
      if (PyUnicode_EqualToUTF8(key, names[i])) {
        if (out[i] != nullptr) shape_error(c + " got multiple values for argument '" + names[i] + "'");
        out[i] = value;
        return;
      }
    }
    // %U copies the name as it is: one that UTF-8 cannot encode (a lone surrogate) is still named.
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", c.c_str(), key);
    throw_error_set();
  };
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) assign(PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
  } else if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) assign(key, value);
  }

  // Collected before raising, so that one error names all the missing arguments.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    shape_error(c + " missing " + std::to_string(missing.size()) + " required positional argument" +
                (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

// ---- argument conversions ---------------------------------------------------------------------------------

namespace {
const Interned kAddNote("add_note");
}  // namespace

// Adds a note to the current error and throws. The exception is taken out first because add_note
// runs Python code, which must not start with an error set. Failing to make or attach the note is
// dropped, so the original exception is still the one raised.
void throw_for_param(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (note != nullptr && exc != nullptr) {
    PyObject* r = PyObject_CallMethodOneArg(exc, kAddNote.get(), note);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  } else {
    PyErr_Clear();
  }
  Py_XDECREF(note);
  PyErr_SetRaisedException(exc);
  throw PyErrorSet{};
}

namespace {

[[noreturn]] void throw_type_for_param(const char* name, const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw_for_param(name);
}

// Never leaves an error set: when the name cannot be read it falls back to tp_name, which may
// include the module.
std::string type_name(PyObject* o) {
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
  const char* s = n ? PyUnicode_AsUTF8(n.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return s;
}

[[noreturn]] void not_an_instance(PyObject* o, const char* class_name, const char* name) {
  if (o == Py_None) throw_type_for_param(name, std::string("'None' is not an instance of '") + class_name + "'");
  throw_type_for_param(name, "'" + type_name(o) + "' object is not an instance of '" + class_name + "'");
}

}  // namespace

// Takes anything with __index__, so a float is refused. The result 2**64 - 1 equals the error
// marker, hence the check of PyErr_Occurred; a negative or larger int raises OverflowError.
std::uint64_t to_u64_slow(PyObject* o, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) throw_for_param(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_for_param(name);
  return v;
}

std::int64_t to_i64_slow(PyObject* o, const char* name) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) throw_for_param(name);
  return v;
}

double to_double(PyObject* o, const char* name) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_for_param(name);
  return v;
}

// Strict: besides True and False only numpy's boolean scalar passes, recognised by type and module
// name so that numpy need not be imported. The int 1 is refused.
bool to_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  PyTypeObject* t = Py_TYPE(o);
  std::string tname = type_name(o);
  if (tname == "bool_" || tname == "bool") {
    Ref module = Ref::steal(PyType_GetModuleName(t));
    if (!module) PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) && PyUnicode_EqualToUTF8(module.get(), "numpy")) {
      auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(t, Py_nb_bool));
      if (nb_bool == nullptr) {
        throw_type_for_param(name, "object of type '" + tname + "' does not define a '__bool__' conversion");
      }
      int r = nb_bool(o);
      if (r < 0) throw_for_param(name);
      return r != 0;
    }
  }
  not_an_instance(o, "bool", name);
}

// An exact type match: an instance of a subclass is refused too.
void check_instance(PyObject* o, PyTypeObject* type, const char* name) {
  if (Py_IS_TYPE(o, type)) [[likely]] return;
  Ref n = Ref::steal(PyType_GetName(type));
  const char* s = n ? PyUnicode_AsUTF8(n.get()) : nullptr;
  if (s == nullptr) throw_for_param(name);
  not_an_instance(o, s, name);
}

// The returned pointer is into the tuple's own storage, so it and its borrowed items are valid
// only while the tuple lives.
PyObject* const* to_tuple(PyObject* o, Py_ssize_t n, const char* name) {
  if (!PyTuple_Check(o)) not_an_instance(o, "tuple", name);
  Py_ssize_t m = PyTuple_GET_SIZE(o);
  if (m != n) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", n, m);
    throw_for_param(name);
  }
  return &PyTuple_GET_ITEM(o, 0);
}

// ---- results ----------------------------------------------------------------------------------------------

PyObject* py_u64(std::uint64_t v) {
  PyObject* r = PyLong_FromUnsignedLongLong(v);
  if (r == nullptr) throw_error_set();
  return r;
}

// Can be called again after a failure: strings already made are skipped.
bool Interned::intern_all() noexcept {
  for (Interned* n = head_; n != nullptr; n = n->next_) {
    if (n->str_ != nullptr) continue;
    n->str_ = PyUnicode_InternFromString(n->text_);
    if (n->str_ == nullptr) return false;
  }
  return true;
}

// ---- process-wide type objects ----------------------------------------------------------------------------

PyObject* OnceObject::get_slow(PyObject* (*create)(void*), void* context) {
  if (!creating_.try_lock()) {
    // Another thread is creating it, possibly letting the interpreter lock go meanwhile: wait detached.
    PyThreadState* ts = PyEval_SaveThread();
    // Blocking here while attached could deadlock, as the creating thread may need the interpreter
    // lock back to finish and release the mutex.
    creating_.lock();
    PyEval_RestoreThread(ts);
  }
  std::lock_guard<std::mutex> hold(creating_, std::adopt_lock);
  // Looked up again under the mutex: a thread that waited finds the object made meanwhile and does
  // not create a second.
  if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
  PyObject* v = create(context);
  // A failed creation is not stored, so the next call tries again.
  if (v != nullptr) value_.store(v, std::memory_order_release);  // owned by the process from now on
  return v;
}

namespace {
const Interned kDoc("__doc__");
}  // namespace

PyObject* make_type(PyType_Spec* spec) {
  Ref type = Ref::steal(PyType_FromSpec(spec));
  if (!type) return nullptr;
  // A docstring that is only a text signature documents nothing: __doc__ is None, as for methods.
  Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.get())));
  // Null means either no entry or an error; the PyErr_Occurred check below tells them apart.
  PyObject* doc = PyDict_GetItemWithError(dict.get(), kDoc.get());
  if (doc != nullptr && PyUnicode_Check(doc) && PyUnicode_GetLength(doc) == 0) {
    if (PyDict_SetItem(dict.get(), kDoc.get(), Py_None) < 0) return nullptr;
    // Writing to the dict directly bypasses the type's attribute caches, so they must be
    // invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  }
  if (PyErr_Occurred()) return nullptr;
  return type.release();
}

}  // namespace qm
