console.log("ovra");
