# Every outside library the tree links, found once here. Imported as PkgConfig::<NAME>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec)
pkg_check_modules(AVFORMAT REQUIRED IMPORTED_TARGET libavformat)
pkg_check_modules(AVUTIL REQUIRED IMPORTED_TARGET libavutil)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(GL REQUIRED IMPORTED_TARGET gl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-genl-3.0)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# jerasure and gf-complete ship no pkg-config file.
find_path(JERASURE_INCLUDE_DIR jerasure.h PATH_SUFFIXES jerasure REQUIRED)
find_library(JERASURE_LIBRARY Jerasure REQUIRED)
find_library(GF_COMPLETE_LIBRARY gf_complete REQUIRED)
add_library(kx_jerasure INTERFACE)
# <jerasure.h> includes "galois.h", which lives in the jerasure/ subfolder.
target_include_directories(kx_jerasure INTERFACE ${JERASURE_INCLUDE_DIR} ${JERASURE_INCLUDE_DIR}/jerasure)
target_link_libraries(kx_jerasure INTERFACE ${JERASURE_LIBRARY} ${GF_COMPLETE_LIBRARY})

# nanopb: runtime library and the generator used at build time.
find_path(NANOPB_INCLUDE_DIR pb.h REQUIRED)
find_library(NANOPB_LIBRARY protobuf-nanopb REQUIRED)
find_program(NANOPB_GENERATOR NAMES nanopb_generator nanopb_generator.py REQUIRED)
add_library(kx_nanopb INTERFACE)
target_include_directories(kx_nanopb INTERFACE ${NANOPB_INCLUDE_DIR})
target_link_libraries(kx_nanopb INTERFACE ${NANOPB_LIBRARY})

# OpenCV's per-module packages ship no CMake or pkg-config file.
find_path(OPENCV_INCLUDE_DIR opencv2/video.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(kx_opencv INTERFACE)
target_include_directories(kx_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
foreach(m core imgproc video)
  find_library(OPENCV_${m}_LIBRARY opencv_${m} REQUIRED)
  target_link_libraries(kx_opencv INTERFACE ${OPENCV_${m}_LIBRARY})
endforeach()
