# The Python that runs vel_plot: Debian's first, where python3-matplotlib and python3-ijson go,
# then any python3 on PATH that has both; -DVEL_PYTHON3=... chooses another. A python3 that comes
# first on PATH (pyenv, conda) often lacks them, so the first one found is not taken blindly.
if(NOT VEL_PYTHON3)
  find_program(VEL_PYTHON3_ON_PATH NAMES python3)
  foreach(candidate /usr/bin/python3 ${VEL_PYTHON3_ON_PATH})
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import matplotlib, ijson"
                      RESULT_VARIABLE vel_plot_modules OUTPUT_QUIET ERROR_QUIET)
      if(vel_plot_modules EQUAL 0)
        set(VEL_PYTHON3 ${candidate} CACHE FILEPATH "The Python that runs vel_plot (needs matplotlib and ijson)")
        break()
      endif()
    endif()
  endforeach()
endif()
if(NOT VEL_PYTHON3)
  message(WARNING "No python3 with matplotlib and ijson (bash scripts/install-deps.sh installs "
                  "python3-matplotlib and python3-ijson): vel_plot runs /usr/bin/python3 and says "
                  "what it lacks")
  set(VEL_PYTHON3 /usr/bin/python3)
endif()
