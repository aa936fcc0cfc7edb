# MAKE: makes FOLDER afresh (empty). Otherwise: fails when FOLDER holds anything,
# naming what was left, and removes it so the next run starts clean.
if(MAKE)
  file(REMOVE_RECURSE ${FOLDER})
  file(MAKE_DIRECTORY ${FOLDER})
  return()
endif()
file(GLOB left RELATIVE ${FOLDER} ${FOLDER}/*)
file(REMOVE_RECURSE ${FOLDER})
if(left)
  list(JOIN left "\n  " shown)
  message(FATAL_ERROR "the tests left in their temporary folder:\n  ${shown}")
endif()
