/* The plug-in's shared library. The exported tables arrive with the transport front end. */
