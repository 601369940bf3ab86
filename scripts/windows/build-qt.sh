#!/usr/bin/env bash
# Cross-builds Qt's base module for x86_64 Windows with mingw-w64 from Debian's qt6-base source
# package (the version the Linux build uses, with Debian's patches), and installs it into the
# dependency cache, DEPS_DIR/qt6-base-<Debian version> (see debian-source-cache.sh for when it is
# built again).
#
# Only what the agent uses: Core, Gui, Widgets, Network, Concurrent and Test as DLLs, the
# "windows" and "offscreen" platform plugins and the "windowsvista" style. No OpenGL, Vulkan,
# D-Bus, ICU, SQL, Xml, print support, TLS (the agent's HTTPS-free local sockets need none), JPEG
# or GIF, nor pen tablets (Debian's source leaves out the Wintab header, whose licence forbids
# changes), nor the DirectWrite 3 font database (an opt-in of the windows plugin that Qt 6.4 builds
# only together with Direct2D; the default GDI font database with DirectWrite rendering stays);
# zlib, PCRE2, libpng, FreeType (the offscreen plugin's fonts) and HarfBuzz are Qt's own
# bundled copies. The host tools (moc, rcc, uic) are Debian's own from qt6-base-dev-tools: the same
# 6.4.2 as this source, as Qt requires of a cross build.
#
# A cold build is the longest part of a CI run on a new machine, so what the agent never uses is
# not compiled either: of Network only the local sockets (the single-instance rule), no HTTP,
# proxies, UDP or DNS lookups; of Widgets no graphics view, MDI area, calendar and date-time editors,
# font and colour dialogs, wizard, dial, LCD number, undo framework, key-sequence editor or splash
# screen; of Gui no PDF writer, ODF or Markdown text, movies or TUIO touch input. What the agent
# does use is checked after configuring (a feature switched off takes the features that need it
# with it, silently). And Qt is optimised for size (-Os) instead of its -O2, and -O3 for Core and
# Gui: it compiles in about a third less time for those two, and the DLLs are smaller; nothing the
# agent does with Qt is bound by its speed.
#
# Besides Debian's patches, ours in patches/qt6-base/ (each says what it fixes).
#
# The C/C++ runtime is linked statically into each DLL, as into the agent (the toolchain file's
# -static), so no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll is shipped.
#
# Usage: build-qt.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-qt.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

host_qt_cmake=/usr/lib/x86_64-linux-gnu/cmake
host_version=$(dpkg-query -W -f '${Version}' qt6-base-dev-tools 2>/dev/null) ||
  { echo "qt6-base: the host tools (qt6-base-dev-tools) are not installed" >&2; exit 1; }

package=qt6-base
. "$here/debian-source-cache.sh"
# Our own patches, applied after Debian's series: fixes of faults that the agent meets (each
# patch's header says which).
own_patches=("$here"/patches/qt6-base/*.patch)
cache_key+="
host tools $host_version
own patches $(cat "${own_patches[@]}" | sha256sum | cut -d' ' -f1)"

cache_reuse
cache_unpack
[ "$debian_version" = "$host_version" ] || {
  echo "qt6-base: the source is $debian_version but the host tools are $host_version;" \
    "Qt cross-builds only with host tools of the same version" >&2
  exit 1
}
for own_patch in "${own_patches[@]}"; do
  patch -d "$src" -s -N -p1 --no-backup-if-mismatch <"$own_patch" >&2 ||
    { echo "$package: $(basename "$own_patch") does not apply" >&2; exit 1; }
done
echo "$package: building $debian_version with ${#own_patches[@]} patch(es) of ours (log: $log)" >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build=$build_root/$package-$debian_version-build
rm -rf "$build"
export PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=
configure_started=$(date +%s)
cache_run cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_qt_cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF -DQT_USE_CCACHE=OFF \
  -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_concurrent=ON \
  -DFEATURE_testlib=ON \
  -DFEATURE_sql=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF \
  -DFEATURE_direct2d1_1=OFF -DFEATURE_icu=OFF -DFEATURE_openssl=OFF -DINPUT_openssl=no \
  -DFEATURE_schannel=OFF -DFEATURE_ssl=OFF -DFEATURE_dtls=OFF -DFEATURE_zstd=OFF \
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_png=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_freetype=ON -DFEATURE_harfbuzz=ON \
  -DFEATURE_sql_sqlite=OFF -DFEATURE_androiddeployqt=OFF -DFEATURE_windeployqt=OFF \
  -DFEATURE_qmake=OFF -DFEATURE_tabletevent=OFF -DFEATURE_directwrite3=OFF \
  -DFEATURE_optimize_size=ON \
  -DFEATURE_http=OFF -DFEATURE_networkdiskcache=OFF -DFEATURE_networkproxy=OFF \
  -DFEATURE_system_proxies=OFF -DFEATURE_socks5=OFF -DFEATURE_udpsocket=OFF \
  -DFEATURE_dnslookup=OFF -DFEATURE_topleveldomain=OFF -DFEATURE_publicsuffix_qt=OFF \
  -DFEATURE_publicsuffix_system=OFF -DFEATURE_sspi=OFF -DFEATURE_gssapi=OFF \
  -DFEATURE_networklistmanager=OFF \
  -DFEATURE_graphicsview=OFF -DFEATURE_mdiarea=OFF -DFEATURE_calendarwidget=OFF \
  -DFEATURE_datetimeedit=OFF -DFEATURE_fontcombobox=OFF -DFEATURE_fontdialog=OFF \
  -DFEATURE_colordialog=OFF -DFEATURE_wizard=OFF -DFEATURE_dial=OFF -DFEATURE_lcdnumber=OFF \
  -DFEATURE_undoview=OFF -DFEATURE_undogroup=OFF -DFEATURE_undostack=OFF \
  -DFEATURE_undocommand=OFF -DFEATURE_keysequenceedit=OFF -DFEATURE_splashscreen=OFF \
  -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF -DFEATURE_textmarkdownreader=OFF \
  -DFEATURE_textmarkdownwriter=OFF -DFEATURE_movie=OFF -DFEATURE_tuiotouch=OFF \
  "${launcher[@]}"
configured=$(date +%s)
echo "$package: configured in $((configured - configure_started)) s" >&2
# What the agent needs must have been configured in; a missing one would show only at its link,
# or not at all (a widget that quietly behaves otherwise).
for feature in widgets network concurrent testlib freetype style_windowsvista optimize_size \
  localserver filedialog messagebox inputdialog systemtrayicon sessionmanager desktopservices \
  clipboard mimetype accessibility translation tabwidget treewidget tableview listwidget \
  combobox spinbox splitter scrollarea menu action tooltip textedit style_stylesheet; do
  grep -q "^QT_FEATURE_$feature:INTERNAL=ON" "$build/CMakeCache.txt" ||
    { echo "qt6-base: configure left out $feature (see $log)" >&2; exit 1; }
done
cache_run nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
echo "$package: compiled in $(($(date +%s) - configured)) s" >&2
cache_run cmake --install "$build"
rm -rf "$build"
cache_finish bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Network.dll \
  bin/Qt6Concurrent.dll bin/Qt6Test.dll plugins/platforms/qwindows.dll \
  plugins/platforms/qoffscreen.dll plugins/styles/qwindowsvistastyle.dll \
  lib/cmake/Qt6/Qt6Config.cmake
