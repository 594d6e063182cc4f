# The libFuzzer targets (-DQUILLMAR_FUZZ=ON, clang only; scripts/fuzz.sh configures, builds
# and runs them). Each target's source and its seed corpus (tests/fuzz_corpus/<target>/) sit
# in the tests/ folder of the library it reads through; `quillmar_fuzz` builds them all.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUILLMAR_FUZZ needs clang (libFuzzer): configure with CXX=clang++ (scripts/fuzz.sh)")
endif()
add_custom_target(quillmar_fuzz)

# quillmar_fuzz_target(<name> <source> [SOURCES <more>] [LIBS <targets>])
function(quillmar_fuzz_target name source)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${source} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS})
  quillmar_build_options(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(quillmar_fuzz ${name})
endfunction()

quillmar_fuzz_target(fuzz_json ${PROJECT_SOURCE_DIR}/records/tests/fuzz_json.cpp LIBS quillmar_records)
quillmar_fuzz_target(fuzz_chunk_file ${PROJECT_SOURCE_DIR}/crypto/tests/fuzz_chunk_file.cpp LIBS quillmar_crypto)
# The request head reader is one pure unit: built in, the target needs none of the host.
quillmar_fuzz_target(fuzz_request_head ${PROJECT_SOURCE_DIR}/platform/serve/tests/fuzz_request_head.cpp
  SOURCES ${PROJECT_SOURCE_DIR}/platform/serve/src/request_head.cpp)
target_include_directories(fuzz_request_head PRIVATE ${PROJECT_SOURCE_DIR}/platform/serve/include)
# The decoders and the thumbnail path are built in from resources/src: the whole library
# would bring the databases, folders and keys along, which they never call. The HEIF
# fallback opens its module from the program's folder, so the module is put beside.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF 5 REQUIRED)
pkg_check_modules(FUZZ_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
set(decoders image_decode bmp_decode jpeg_codec decode_budget thumbnail)
list(TRANSFORM decoders PREPEND ${PROJECT_SOURCE_DIR}/resources/src/)
list(TRANSFORM decoders APPEND .cpp)
quillmar_fuzz_target(fuzz_image_decode ${PROJECT_SOURCE_DIR}/resources/tests/fuzz_image_decode.cpp
  SOURCES ${decoders}
  LIBS quillmar_records quillmar_platform_heif JPEG::JPEG PNG::PNG GIF::GIF PkgConfig::FUZZ_WEBP)
quillmar_modules_beside(fuzz_image_decode quillmar_heif_module)
target_include_directories(fuzz_image_decode PRIVATE ${PROJECT_SOURCE_DIR}/resources/include
  ${PROJECT_SOURCE_DIR}/resources/src)
