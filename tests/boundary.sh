#!/usr/bin/env bash
# Checks that the run's library reaches no system: every symbol its objects need from outside the
# libraries given is one of the C++ library's containers and strings, allocation, formatting into
# memory, rounding and the compiler's own (exceptions, the stack protector). A call to open, stat,
# posix_spawn, opendir, std::filesystem, the clock or a Windows call is named, and fails. (The
# sanitizers' own calls, which they add to every object, are theirs.)
# Usage: boundary.sh NM LIBRARY...
set -u
nm=$1
shift

# The symbols as nm shows them demangled, without the member names of an archive.
symbols() {
    "$nm" -C "$1" "${@:2}" | grep -v ':$' | sed -E 's/^ *([0-9a-fA-F]+ )?[A-Za-z] //' | sort -u
}

allowed='^(_GLOBAL_OFFSET_TABLE_|_Unwind_Resume|__gxx_personality_(v0|seh0)|__stack_chk_(fail|guard)'
allowed+='|__cxa_(begin_catch|end_catch|rethrow|allocate_exception|free_exception|throw|pure_virtual'
allowed+='|guard_acquire|guard_release|guard_abort|atexit)|__dso_handle|_Unwind_[A-Za-z]+'
allowed+='|(__)?(mem(cmp|cpy|move|set|chr)|bcmp|strlen)|(__|__mingw_)?v?snprintf(_chk)?|l?lround'
allowed+='|operator (new|delete)(\[\])?\(.*\)|std::__throw_[a-z_]+\(.*\)|std::terminate\(\)'
allowed+='|std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >::.*'
allowed+='|std::allocator<char>::.*|std::_Rb_tree_.*|std::__detail::.*|(typeinfo|vtable) for (std::|__cxxabiv1::).*'
allowed+='|___chkstk_ms|__chkstk|__imp___acrt_iob_func|__local_stdio_printf_options'
# The threads a station's boards run on, one at a time (the C++ library's, over pthreads).
allowed+='|pthread_mutex_(lock|unlock|init|destroy)|std::condition_variable::.*|std::thread::.*'
# (The sanitizers' instrumentation, in the sanitize preset.)
allowed+='|__(asan|ubsan|sanitizer|lsan)_[A-Za-z0-9_]+.*)$'

for library in "$@"; do
    "$nm" "$library" >/dev/null || { echo "not ok - $nm can't read $library"; exit 1; }
done
defined=$(for library in "$@"; do symbols "$library" --defined-only; done | sort -u)
[ -n "$defined" ] || { echo "not ok - nothing defined in $*"; exit 1; }
needed=$(for library in "$@"; do symbols "$library" --undefined-only; done | sort -u)
outside=$(comm -23 <(printf '%s\n' "$needed") <(printf '%s\n' "$defined") | grep -v '^$')
refused=$(printf '%s\n' "$outside" | grep -Ev "$allowed")
if [ -n "$refused" ]; then
    echo "not ok - the run's library needs what it must not reach:"
    printf '%s\n' "$refused" | sed 's/^/  /'
    exit 1
fi
echo "ok - the run's library needs only: $(printf '%s' "$outside" | tr '\n' ' ')"
