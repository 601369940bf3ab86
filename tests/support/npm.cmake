# quorvel_npm_ci(TEST_NAME FIXTURE LABELS): a test that installs the npm packages locked in the
# calling folder's package-lock.json into <build folder>/npm/node_modules (npm's cache in the
# build tree too) and is the setup of FIXTURE; QUORVEL_NODE_MODULES names that folder.
function(quorvel_npm_ci name fixture labels)
  set(destination ${CMAKE_CURRENT_BINARY_DIR}/npm)
  add_test(NAME ${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/npm_ci.sh ${CMAKE_CURRENT_SOURCE_DIR}
                   ${destination})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}" TIMEOUT 600 FIXTURES_SETUP ${fixture} RESOURCE_LOCK npm)
  set(QUORVEL_NODE_MODULES ${destination}/node_modules PARENT_SCOPE)
endfunction()
