# Runs one program (through EMULATOR when set, i.e. Wine for the Windows build) and
# checks its exit code and what it wrote.
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DARGS=a;b -DEXPECT_CODE=n
#         [-DEXPECT_STDOUT=regex] [-DEXPECT_STDERR=regex] -P run_program.cmake
set(command ${PROGRAM} ${ARGS})
if(EMULATOR)
  set(command ${EMULATOR} ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 120)
message(STATUS "exit code ${code}\n--- stdout\n${out}--- stderr\n${err}")
if(NOT code STREQUAL EXPECT_CODE)
  message(FATAL_ERROR "expected exit code ${EXPECT_CODE}, got ${code}")
endif()
if(DEFINED EXPECT_STDOUT AND NOT out MATCHES "${EXPECT_STDOUT}")
  message(FATAL_ERROR "stdout does not match: ${EXPECT_STDOUT}")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "stderr does not match: ${EXPECT_STDERR}")
endif()
