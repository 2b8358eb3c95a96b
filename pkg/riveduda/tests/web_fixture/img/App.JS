console.log("a \\ \"b\"");
