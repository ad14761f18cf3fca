# The tkproto schema, compiled by Debian's nanopb generator at build time into
# ${CMAKE_CURRENT_BINARY_DIR}/generated (already on velnor's include path).
set(TKPROTO_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TKPROTO_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TKPROTO_OUTPUT_DIR})

add_custom_command(
  OUTPUT ${TKPROTO_OUTPUT_DIR}/tkproto.pb.c ${TKPROTO_OUTPUT_DIR}/tkproto.pb.h
  COMMAND ${NANOPB_GENERATOR} -q -I ${TKPROTO_SOURCE_DIR} -D ${TKPROTO_OUTPUT_DIR}
          ${TKPROTO_SOURCE_DIR}/tkproto.proto
  DEPENDS ${TKPROTO_SOURCE_DIR}/tkproto.proto ${TKPROTO_SOURCE_DIR}/tkproto.options
  WORKING_DIRECTORY ${TKPROTO_SOURCE_DIR}
  COMMENT "Generating tkproto with nanopb"
  VERBATIM)

# Every target built from these sources (velnor and its variants) runs the generator first.
list(APPEND VELNOR_GENERATED_SOURCES ${TKPROTO_OUTPUT_DIR}/tkproto.pb.c ${TKPROTO_OUTPUT_DIR}/tkproto.pb.h)
