# Sanitizers apply to the whole build so that the library, the platform layer
# and the tests are instrumented alike.
if(MACSHIM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MACSHIM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MACSHIM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MACSHIM_SANITIZE must be '', 'address' or 'thread'")
endif()
