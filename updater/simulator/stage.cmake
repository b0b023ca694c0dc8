# Copies what simulator mode needs into one directory, laid out as it is installed.
# cmake -DSTAGE=dir -DSOURCE=dir -DDFU_UTIL=file -DVDFU=file -DLIBUSB=file -DCONFIGS=list -P stage.cmake
set(program_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(data_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# A configuration removed from the sources goes from the stage too.
file(REMOVE_RECURSE ${STAGE}/configs)
file(MAKE_DIRECTORY ${STAGE}/lib ${STAGE}/configs)
file(COPY ${SOURCE}/dfu-util_simulator.sh ${DFU_UTIL} ${VDFU} DESTINATION ${STAGE}
     FILE_PERMISSIONS ${program_permissions})
file(COPY ${LIBUSB} DESTINATION ${STAGE}/lib FILE_PERMISSIONS ${data_permissions})
foreach(config ${CONFIGS})
  file(COPY ${SOURCE}/configs/${config} DESTINATION ${STAGE}/configs
       FILE_PERMISSIONS ${data_permissions})
endforeach()
# The program refuses a simulator that others may change.
execute_process(COMMAND chmod go-w ${STAGE} ${STAGE}/lib ${STAGE}/configs)
file(TOUCH ${STAGE}/.staged)
