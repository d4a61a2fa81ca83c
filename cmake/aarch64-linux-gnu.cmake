# Cross build of the arm64 program on an amd64 Debian host:
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# with Debian's g++-aarch64-linux-gnu and the arm64 development packages
# (multiarch; scripts/install-deps --arm64).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The C library and its start files from libc6-dev:arm64, which the
# security archive updates with the amd64 one, rather than from the cross
# compiler's own older copy under /usr/aarch64-linux-gnu.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/")

# The arm64 libraries' .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Programs (pkg-config, gzip) are the build machine's; libraries and headers
# come from the arm64 multiarch folders, which CMAKE_LIBRARY_ARCHITECTURE
# puts first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
