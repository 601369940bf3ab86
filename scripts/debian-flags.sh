# Sourced by scripts/test.sh and scripts/package.sh: the CMake arguments that build with Debian's
# hardening flags (every feature, bindnow and PIE included), so that the program the tests run is
# the program the package ships. Sets the array debian_flag_args, empty where dpkg-buildflags is
# missing (not a Debian machine).
debian_flag_args=()
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
  # CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
  # The flags are passed on every run, not taken from the environment, which CMake reads only
  # when it first configures the folder.
  debian_cppflags=$(dpkg-buildflags --get CPPFLAGS)
  debian_ldflags=$(dpkg-buildflags --get LDFLAGS)
  debian_flag_args=(
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $debian_cppflags"
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $debian_cppflags"
    -DCMAKE_EXE_LINKER_FLAGS="$debian_ldflags"
    -DCMAKE_SHARED_LINKER_FLAGS="$debian_ldflags"
  )
fi
