# The device service's interfaces: brim_service.idl compiled with widl into
# brim_service.h (declarations) and brim_service_i.c (interface ids). The
# platform IDL files it imports come from Wine's development files.
find_program(WIDL_PROGRAM NAMES x86_64-w64-mingw32-widl widl REQUIRED)
set(BRIM_WIDL_INCLUDES -I /usr/include/wine/wine/windows -I /usr/share/mingw-w64/include)
set(BRIM_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${BRIM_GENERATED_DIR})
set(BRIM_SERVICE_IDL ${CMAKE_CURRENT_SOURCE_DIR}/service/brim_service.idl)

add_custom_command(
  OUTPUT ${BRIM_GENERATED_DIR}/brim_service.h ${BRIM_GENERATED_DIR}/brim_service_i.c
  COMMAND ${WIDL_PROGRAM} ${BRIM_WIDL_INCLUDES} -m64
          -h -H ${BRIM_GENERATED_DIR}/brim_service.h
          -u -U ${BRIM_GENERATED_DIR}/brim_service_i.c
          ${BRIM_SERVICE_IDL}
  DEPENDS ${BRIM_SERVICE_IDL}
  COMMENT "widl brim_service.idl"
  VERBATIM)

add_library(brim_service_ids STATIC ${BRIM_GENERATED_DIR}/brim_service_i.c ${BRIM_GENERATED_DIR}/brim_service.h)
target_include_directories(brim_service_ids PUBLIC ${BRIM_GENERATED_DIR})
