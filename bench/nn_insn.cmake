# Built here too so that it stays compiled; counted under emulation by
# scripts/nn_insn_count.sh from its own cross build (bench/nn_insn/).
include(${CMAKE_CURRENT_LIST_DIR}/nn_insn/nn_work.cmake)
