# The hardening a distribution builds its binaries with, on every binary of
# the project: a stack protector, read-only relocations bound at start-up
# (-z relro -z now), and the checked variants of the libc string and memory
# functions where the optimiser can use them (_FORTIFY_SOURCE needs
# optimisation, and the sanitizers bring checks of their own instead).
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)
if(NOT SANITIZE)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endif()
