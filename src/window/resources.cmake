# Writes the resource list OUT for glib-compile-resources: every file under
# PAGE_DIR as "dist/<path>" and every LANG_DIR/*.json as "lang/<name>", all
# under the prefix /tazu and named relative to ROOT (the --sourcedir).
file(GLOB_RECURSE page RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
file(GLOB lang RELATIVE ${LANG_DIR} ${LANG_DIR}/??.json)
list(SORT page)
list(SORT lang)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/tazu\">\n")
foreach(f IN LISTS page)
  file(RELATIVE_PATH src ${ROOT} ${PAGE_DIR}/${f})
  string(APPEND xml "    <file alias=\"dist/${f}\">${src}</file>\n")
endforeach()
foreach(f IN LISTS lang)
  file(RELATIVE_PATH src ${ROOT} ${LANG_DIR}/${f})
  string(APPEND xml "    <file alias=\"lang/${f}\">${src}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
