# Cross-build for 64-bit Windows with Debian's clang, as a second compiler
# beside mingw-w64 GCC. Clang finds mingw-w64's C headers and libraries by
# itself, but not GCC's libstdc++, so this names its folders; it links with
# lld, and -pthread brings winpthreads, which libstdc++'s threads and
# emutls (thread_local) need.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-target.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
find_program(CMAKE_RC_COMPILER NAMES llvm-windres llvm-windres-14 x86_64-w64-mingw32-windres REQUIRED)

file(GLOB mingw_gcc_folders /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
list(SORT mingw_gcc_folders)
list(POP_BACK mingw_gcc_folders mingw_gcc)
if(NOT mingw_gcc)
  message(FATAL_ERROR "no /usr/lib/gcc/x86_64-w64-mingw32/*-posix: install g++-mingw-w64-x86-64-posix")
endif()
set(CMAKE_CXX_FLAGS_INIT
  "-pthread -isystem ${mingw_gcc}/include/c++ -isystem ${mingw_gcc}/include/c++/x86_64-w64-mingw32")
set(CMAKE_C_FLAGS_INIT "-pthread")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread -L${mingw_gcc}")
endforeach()
