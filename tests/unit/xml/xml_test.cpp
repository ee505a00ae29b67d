// Tests of this area are added with the area itself.
