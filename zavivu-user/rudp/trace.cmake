# The transport's critical section and trace ring, part of the transport library.
set(RUDP_TRACE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sio_critsec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracelog.cpp)
set(RUDP_TRACE_LIBS bvbase Threads::Threads)
