# Browser tests of the panel's page, script and style sheet: headless Chromium from the distribution driven
# by playwright-core (both installed by scripts/install-deps), run with Node's own test runner. Screenshots
# of the main states land in <build>/artifacts/panel.
find_program(NODE_EXECUTABLE node REQUIRED)
set(panel_page_dir ${CMAKE_CURRENT_LIST_DIR})
set(panel_artifacts ${CMAKE_BINARY_DIR}/artifacts/panel)

add_test(NAME web_page_assets
         COMMAND ${NODE_EXECUTABLE} --test ${panel_page_dir}/assets_test.mjs
         WORKING_DIRECTORY ${panel_page_dir})
set_tests_properties(web_page_assets PROPERTIES TIMEOUT 60)

add_test(NAME web_page_browser
         COMMAND ${NODE_EXECUTABLE} --test ${panel_page_dir}/page_test.mjs
         WORKING_DIRECTORY ${panel_page_dir})
set_tests_properties(web_page_browser PROPERTIES TIMEOUT 300
                     ENVIRONMENT "CORVELLAN_ARTIFACTS=${panel_artifacts}")

# The real program, when this tree builds one; skipped, with the reason, when it does not or it has no panel.
add_test(NAME web_page_smoke
         COMMAND ${NODE_EXECUTABLE} --test ${panel_page_dir}/smoke_test.mjs
         WORKING_DIRECTORY ${panel_page_dir})
set_tests_properties(web_page_smoke PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "# SKIP"
                     ENVIRONMENT "CORVELLAN_ARTIFACTS=${panel_artifacts};CORVELLAN_BINARY=$<$<TARGET_EXISTS:corvellan>:$<TARGET_FILE:corvellan>>")
