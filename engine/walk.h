// walk.h - the one callback form of the walks.
//
// Every walk (recall, a record's values, tags, timelines, the store and the
// side files) has a function-pointer form, int (*)(ARGS..., void* user),
// which the embedding API and C callers need, and beside it a template
// form that takes any callable f(ARGS...) returning int. C++ callers use
// the template form: the callable's own captures replace the user pointer,
// so no caller casts from void*. A non-zero result of f stops the walk and
// is what the walk returns, as in the pointer form.
//
// kiv_walk<ARGS...>::thunk<F> is the pointer-form callback that calls the F
// whose address is the user pointer. A template form takes the callable by
// value (a lambda that captures by reference is a few pointers) and is
// written as
//
//   template <class F>
//   int tomb_each(const char* dir, F f) {
//     return tomb_each(dir, kiv_walk<long, std::string_view, std::string_view>::thunk<F>, &f);
//   }
#pragma once

template <class... Args>
struct kiv_walk {
  template <class F>
  static int thunk(Args... args, void* user) {
    return (*static_cast<F*>(user))(args...);
  }
};
