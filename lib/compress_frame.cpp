// compression frame: being written
