# Native build (Linux): the input readers, the release tooling and, with
# clang, the fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer.
set(native_opts -Wall -Wextra)
if(VELMORIN_WERROR)
  list(APPEND native_opts -Werror)
endif()
add_library(velmorin_text STATIC ${text_sources})
target_include_directories(velmorin_text PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(velmorin_text PRIVATE ${native_opts})

# The tool reads archives with libarchive, the library behind Windows'
# tar.exe, so it sees the entries as the setup's tar will; its SHA-256 comes
# from libcrypto (the setup itself uses Windows' CNG), and so do the
# publisher's key and the list signatures.
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(velmorin-release tools/velmorin_release.cpp tools/release_cli.cpp tools/make_command.cpp
  tools/check_command.cpp tools/key_commands.cpp tools/release_check.cpp tools/list_signing.cpp
  tools/exe_signature.cpp tools/pack.cpp tools/part_map.cpp)
target_link_libraries(velmorin-release PRIVATE velmorin_text LibArchive::LibArchive OpenSSL::Crypto)
target_compile_options(velmorin-release PRIVATE ${native_opts})
# The tool carries the setup's version, read from the one place it is written,
# so that it includes nothing of the program but the readers.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/version.h version_line REGEX "define VELMORIN_FILE_VERSION \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" setup_version "${version_line}")
target_compile_definitions(velmorin-release PRIVATE VELMORIN_FILE_VERSION="${setup_version}")

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(san -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_library(velmorin_text_fuzz STATIC ${text_sources})
  target_include_directories(velmorin_text_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(velmorin_text_fuzz PRIVATE -g -O1 -fsanitize=fuzzer-no-link,address,undefined)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
  foreach(src ${fuzz_sources})
    get_filename_component(n ${src} NAME_WE)
    add_executable(fuzz_${n} ${src})
    target_compile_options(fuzz_${n} PRIVATE -g -O1 ${san})
    target_link_options(fuzz_${n} PRIVATE ${san})
    target_link_libraries(fuzz_${n} PRIVATE velmorin_text_fuzz)
    set_target_properties(fuzz_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
  # The setup list's fuzzer also checks signed lists, with the tool's own
  # signing and verifying.
  target_sources(fuzz_setup_list PRIVATE ${CMAKE_SOURCE_DIR}/tools/list_signing.cpp)
  target_include_directories(fuzz_setup_list PRIVATE ${CMAKE_SOURCE_DIR}/tools)
  target_link_libraries(fuzz_setup_list PRIVATE OpenSSL::Crypto)
endif()
