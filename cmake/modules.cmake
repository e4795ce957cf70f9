# Helpers that keep each module's CMakeLists.txt to a line or two.

# Warnings that are fatal for our own code only.
set(MIRL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds> $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overread>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> -Werror)

# mirl_library(NAME [DEPS dep...] [PROTOS x.proto...])
# Builds every *.cpp of the calling folder (but main.cpp) into a static library
# NAME. PROTOS are compiled with protoc; their headers are included as
# "x.pb.h" and are treated as system headers (no warnings from generated code).
function(mirl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROTOS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  set(generated)
  if(ARG_PROTOS)
    mirl_proto(generated ${ARG_PROTOS})
    set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS "-w")
  endif()
  add_library(${name} STATIC ${srcs} ${generated})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(ARG_PROTOS)
    target_include_directories(${name} SYSTEM PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
  endif()
  target_compile_options(${name} PRIVATE ${MIRL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY MIRL_ALL_LIBRARIES ${name})
endfunction()

# mirl_test(NAME DEPS dep...)
# Builds every *_test.cpp of the calling folder into one GoogleTest binary.
function(mirl_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${MIRL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MIRL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MIRL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    MIRL_NODE_BINARY="$<TARGET_FILE:mirl-p2p-node>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Protobuf sources of the calling folder: mirl_proto(VAR file.proto...) sets VAR
# to the generated .cc files; headers land in the build tree beside them.
function(mirl_proto var)
  set(out)
  foreach(proto IN LISTS ARGN)
    get_filename_component(base ${proto} NAME_WE)
    set(cc ${CMAKE_CURRENT_BINARY_DIR}/${base}.pb.cc)
    set(h ${CMAKE_CURRENT_BINARY_DIR}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${CMAKE_CURRENT_BINARY_DIR}
              -I ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} protobuf::protoc
      VERBATIM)
    list(APPEND out ${cc})
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()
